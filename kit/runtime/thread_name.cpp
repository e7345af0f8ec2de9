#include "kit/runtime/thread_name.h"

#include <pthread.h>

#include <string>

namespace qm::runtime {

void setCurrentThreadName(std::string_view label) {
    const std::string name(label.substr(0, 15));
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace qm::runtime
