#include "app/Execute.inl"

namespace Velmora
{
namespace Program
{
VELMORA_EXECUTE(template, 5)
} // namespace Program
} // namespace Velmora
