#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace nuvra::test {

// While it lives, no further file can be opened (open gives EMFILE): the soft limit on descriptors is set
// to the lowest free one. Reading metadata still works.
class NoFreeDescriptors {
  public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit capped = saved_;
        capped.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &capped);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  private:
    rlimit saved_{};
};

}  // namespace nuvra::test
