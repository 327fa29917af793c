/*
 * Reports the collected notices in list order, passing info and warning texts as arguments, not as
 * the format, so braces in them stay literal.
 */
#include "storage/notice.h"

#include "helpers/log.h"

namespace storage {

void LogNotices(const Notices& notices) {
  for (const Notice& n : notices) {
    switch (n.level) {
      case Notice::Level::kInfo:
        helpers::Info("{}", n.error.What());
        break;
      case Notice::Level::kWarning:
        helpers::Warning("{}", n.error.What());
        break;
      case Notice::Level::kError:
        helpers::LogError(n.context, n.error);
        break;
    }
  }
}

}  // namespace storage
