#include "zor_nn_dump_path.h"

#include "zor_nn_logging.h"

bool zor_nn_dump_path::accept(const std::string& name) {
  bool safe = name.empty() || name[0] != '/';
  for (size_t begin = 0; safe && begin <= name.size();) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    if (name.compare(begin, end - begin, "..") == 0) safe = false;
    begin = end + 1;
  }
  if (!safe) zor_nn_logging::error("Refusing to write files named after graph %s\n", name);
  return safe;
}
