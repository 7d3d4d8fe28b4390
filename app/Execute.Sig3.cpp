#include "app/Execute.inl"

namespace Velmora
{
namespace Program
{
VELMORA_EXECUTE(template, 3)
} // namespace Program
} // namespace Velmora
