#include "app/Execute.inl"

namespace Velmora
{
namespace Program
{
VELMORA_EXECUTE(template, 7)
} // namespace Program
} // namespace Velmora
