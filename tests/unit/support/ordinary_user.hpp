#pragma once
// Root reads and enters every folder whatever its mode. While an OrdinaryUser lives, a test run as root
// looks at files with the rights of the unprivileged user and group "nobody" (65534): every thread's
// effective ids change, and the saved ones keep the way back. For any other user it changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

namespace th::test {

class OrdinaryUser {
  public:
    OrdinaryUser() : was_root_(::geteuid() == 0) {
        if (was_root_ && (::setegid(65534) != 0 || ::seteuid(65534) != 0)) ADD_FAILURE() << "dropping to 65534 failed";
    }
    ~OrdinaryUser() {
        if (was_root_ && (::seteuid(0) != 0 || ::setegid(0) != 0)) ADD_FAILURE() << "returning to root failed";
    }
    OrdinaryUser(const OrdinaryUser&) = delete;
    OrdinaryUser& operator=(const OrdinaryUser&) = delete;

  private:
    bool was_root_;
};

}  // namespace th::test
