#include "app/Execute.inl"

namespace Velmora
{
namespace Program
{
VELMORA_EXECUTE(template, 4)
} // namespace Program
} // namespace Velmora
