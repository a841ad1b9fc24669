#include "core/warn.h"

#include <unistd.h>

#include "core/fd.h"
#include "core/utf8.h"

namespace zilk::core {

std::string warning_line(std::string_view text) {
  std::string line(kWarningPrefix);
  line += escape_for_terminal(text);
  line += '\n';
  return line;
}

void warn(std::string_view text) { (void)write_all(STDERR_FILENO, warning_line(text)); }

}  // namespace zilk::core
