#include "people/directory.h"

namespace vh::people {

std::shared_ptr<Directory> OpenDirectory(const std::string& url) {
  throw DirectoryError("directory url not supported: " + url.substr(0, url.find(':')));
}

}  // namespace vh::people
