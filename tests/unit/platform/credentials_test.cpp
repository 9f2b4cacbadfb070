#include "platform/credentials.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "../support/error_of.hpp"
#include "../support/shell.hpp"

using namespace th;
using platform::CredentialStore;

namespace {

// The tests run inside with-services.sh, which provides a private bus with an unlocked keyring.
bool have_keyring() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

std::string account() { return "server:" + new_uuid() + ":password"; }

std::string keyring_error(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Keyring);
        return e.display();
    }
    return "no error";
}

}  // namespace

TEST(Credentials, RoundTripsAndTheNullEmptyValueRule) {
    if (!have_keyring()) GTEST_SKIP() << "no session bus with a keyring";
    CredentialStore store;
    std::string acc = account();
    EXPECT_EQ(store.get_secret(acc), std::nullopt);
    store.delete_secret(acc);         // nothing to remove is fine
    store.store_secret(acc, "");      // nor is an empty text for a missing entry
    std::string non_bmp = "p\xF0\x9F\x94\x91 \xD8\xB1\xD9\x85\xD8\xB2 '\"\\\n";  // a key emoji, Persian
    store.store_secret(acc, non_bmp);
    EXPECT_EQ(store.get_secret(acc), non_bmp);
    store.store_secret(acc, std::nullopt);
    EXPECT_EQ(store.get_secret(acc), non_bmp);
    store.store_secret(acc, "second");
    EXPECT_EQ(store.get_secret(acc), "second");
    // Entries are told apart by the whole account.
    EXPECT_EQ(store.get_secret(acc + "x"), std::nullopt);
    store.store_secret(acc, "");
    EXPECT_EQ(store.get_secret(acc), std::nullopt);
    store.store_secret(acc, "third");
    EXPECT_TRUE(store.clear_secret(acc));
    EXPECT_EQ(store.get_secret(acc), std::nullopt);
    EXPECT_TRUE(store.clear_secret(acc));
}

TEST(Credentials, LengthLimits) {
    if (!have_keyring()) GTEST_SKIP() << "no session bus with a keyring";
    CredentialStore store;
    std::string acc = account();
    std::string at_limit(1280, 'a');
    store.set_secret(acc, at_limit);
    EXPECT_EQ(store.get_secret(acc), at_limit);
    EXPECT_EQ(keyring_error([&] { store.set_secret(acc, std::string(1281, 'a')); }),
              "KEYRING: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    EXPECT_EQ(store.get_secret(acc), at_limit);  // the failed write left the old secret
    // 640 characters outside the BMP are 1280 code units; one more BMP character is one too many.
    std::string emoji;
    for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x94\x91";
    store.set_secret(acc, emoji);
    EXPECT_EQ(store.get_secret(acc), emoji);
    EXPECT_NE(keyring_error([&] { store.set_secret(acc, emoji + "b"); }), "no error");
    store.delete_secret(acc);

    EXPECT_EQ(keyring_error([&] { store.get_secret(std::string(514, 'u')); }),
              "KEYRING: Attribute 'user' is longer than platform limit of 513 chars");
    EXPECT_NO_THROW(platform::check_keyring_entry(std::string(513, 'u')));
}

// Runs inside no_keyring.sh only. A store that is not there at all reads as empty for a caller that
// can do without the secret and fails with KEYRING_UNAVAILABLE and the bus's own text otherwise; a
// store that is there and fails keeps its "KEYRING: " text.
TEST(CredentialsAbsent, DISABLED_InnerAbsentIsToldFromFailing) {
    const char* mode = std::getenv("THB_NO_KEYRING");
    if (mode == nullptr) GTEST_SKIP() << "runs inside no_keyring.sh";
    const std::map<std::string, std::string> absent = {
        {"nobus", "Cannot autolaunch D-Bus without X11 $DISPLAY"},
        {"deadbus", "Could not connect: No such file or directory"},
        {"bare", "The name org.freedesktop.secrets was not provided by any .service files"},
    };
    CredentialStore store(std::chrono::milliseconds(20'000));
    std::string acc = account();
    EXPECT_EQ(store.get_secret(acc, CredentialStore::Need::Optional), std::nullopt);
    std::string write = test::error_of([&] { store.set_secret(acc, "pw"); });
    if (auto it = absent.find(mode); it != absent.end()) {
        const std::string want = "KEYRING_UNAVAILABLE::" + it->second;
        EXPECT_EQ(write, want);
        EXPECT_EQ(test::error_of([&] { store.get_secret(acc); }), want);
        EXPECT_EQ(test::error_of([&] { store.delete_secret(acc); }), want);
        // For a record that goes away, a store that is not there holds nothing to remove now.
        EXPECT_FALSE(store.clear_secret(acc));
    } else {
        EXPECT_EQ(write.rfind("KEYRING: ", 0), 0u) << write;
        EXPECT_EQ(store.get_secret(acc), std::nullopt);  // an empty store has no entry to fail on
        EXPECT_TRUE(store.clear_secret(acc));
    }
}

TEST(Credentials, AbsentStoreIsToldFromAFailingOne) {
    if (!have_keyring()) GTEST_SKIP() << "needs the test session";
    for (const char* mode : {"nobus", "deadbus", "bare", "empty"}) {
        std::string out;
        EXPECT_TRUE(test::inner_test_passes(std::string(TH_SOURCE_DIR "/tests/unit/platform/no_keyring.sh ") + mode,
                                            "CredentialsAbsent.DISABLED_InnerAbsentIsToldFromFailing", out))
            << mode << "\n" << out;
    }
}

// Runs inside no_keyring.sh lockable only: a locked keyring whose unlock prompt cannot be shown
// answers a removal as if there were nothing to remove and a read as if there were nothing stored,
// yet keeps the entry. Unlocking it replaces the keyring daemon, and the first call after that is a
// store, which libsecret would send wrapped for the old daemon's session.
TEST(CredentialsLockable, DISABLED_InnerALockedEntryIsNotRemovedNorMissing) {
    if (std::getenv("THB_KEYRING_PW") == nullptr) GTEST_SKIP() << "runs inside no_keyring.sh lockable";
    const std::string lock = TH_SOURCE_DIR "/tests/unit/platform/lock_keyring.sh ";
    CredentialStore store(std::chrono::milliseconds(20'000));
    std::string acc = account(), never = account(), after = account();
    store.set_secret(acc, "kept");
    ASSERT_EQ(test::sh(lock + "lock 2>&1").code, 0);
    const std::string locked = "KEYRING: Couldn't access platform secure storage: the keyring that holds the entry is locked";
    EXPECT_EQ(keyring_error([&] { store.clear_secret(acc); }), locked);
    EXPECT_EQ(keyring_error([&] { store.delete_secret(acc); }), locked);
    EXPECT_TRUE(store.clear_secret(never));  // nothing there to keep
    for (auto need : {CredentialStore::Need::Required, CredentialStore::Need::Optional}) {
        EXPECT_EQ(test::error_of([&] { store.get_secret(acc, need); }), "KEYRING_LOCKED");
        EXPECT_EQ(store.get_secret(never, need), std::nullopt);
    }
    test::ShellResult opened = test::sh(lock + "unlock 2>&1");
    ASSERT_EQ(opened.code, 0) << opened.out;
    // Several at once, each on a thread of its own as commands are.
    std::vector<std::string> fresh = {after, account(), account()};
    std::vector<std::string> failed(fresh.size());
    std::vector<std::thread> savers;
    for (size_t i = 0; i < fresh.size(); ++i)
        savers.emplace_back([&, i] {
            try {
                store.set_secret(fresh[i], "first after the restart");
            } catch (const AppError& e) {
                failed[i] = e.display();
            }
        });
    for (auto& t : savers) t.join();
    for (size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(failed[i], "") << i;
        EXPECT_EQ(store.get_secret(fresh[i]), "first after the restart") << i;
        EXPECT_TRUE(store.clear_secret(fresh[i]));
    }
    EXPECT_EQ(store.get_secret(acc), "kept");
    EXPECT_TRUE(store.clear_secret(acc));
    EXPECT_EQ(store.get_secret(acc), std::nullopt);
}

TEST(Credentials, ALockedEntryIsNotTakenForRemovedNorMissing) {
    if (!have_keyring()) GTEST_SKIP() << "needs the test session";
    std::string out;
    EXPECT_TRUE(test::inner_test_passes(TH_SOURCE_DIR "/tests/unit/platform/no_keyring.sh lockable",
                                        "CredentialsLockable.DISABLED_InnerALockedEntryIsNotRemovedNorMissing", out))
        << out;
}

// Runs inside locked_keyring.sh only: the store opens an unlock prompt that nobody answers.
TEST(CredentialsLocked, DISABLED_InnerPromptTimesOut) {
    if (std::getenv("THB_LOCKED_KEYRING") == nullptr) GTEST_SKIP() << "runs inside locked_keyring.sh";
    CredentialStore store(std::chrono::milliseconds(1500));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(keyring_error([&] { store.set_secret(account(), "x"); }),
              "KEYRING: Couldn't access platform secure storage: timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Credentials, LockedKeyringWithAnOpenPromptFailsWithinTheLimit) {
    if (!have_keyring() || system("command -v Xvfb >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs the test session and Xvfb";
    std::string out;
    EXPECT_TRUE(test::inner_test_passes("THB_LOCKED_KEYRING=1 " TH_SOURCE_DIR "/tests/unit/platform/locked_keyring.sh",
                                        "CredentialsLocked.DISABLED_InnerPromptTimesOut", out))
        << out;
}
