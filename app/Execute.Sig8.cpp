#include "app/Execute.inl"

namespace Velmora
{
namespace Program
{
VELMORA_EXECUTE(template, 8)
} // namespace Program
} // namespace Velmora
