// quillmered: the network daemon and its command-line tool.
#include <string>
#include <vector>

#include "daemon/service/entry.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return quillmered::service::main_entry(args);
}
