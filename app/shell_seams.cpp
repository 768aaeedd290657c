#include "app/shell_seams.h"

namespace orvena::app {

ShellSeams shell_seams() { return {}; }

}  // namespace orvena::app
