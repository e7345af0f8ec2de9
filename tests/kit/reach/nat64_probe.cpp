// Prints the NAT64 prefix this process's resolver finds, or "none"; the NAT64 test runs it with
// `ip netns exec` so that it reads the namespace's own resolv.conf.
#include "kit/reach/nat64.h"

#include <cstdio>

int main() {
    const auto prefix = qm::reach::NAT64::discoverPrefix();
    std::printf("%s\n", prefix ? prefix->c_str() : "none");
    return 0;
}
