#include "app/Execute.inl"

namespace Velmora
{
namespace Program
{
VELMORA_EXECUTE(template, 6)
} // namespace Program
} // namespace Velmora
