/*
 * Runs download_update against a local test server and checks the file it leaves, the progress
 * events and the failure texts. offer() publishes a body at /pkg and builds the CheckResult that
 * points to it; run() or fails() hands that to the download and stores the progress events with
 * their arrival times. The cancel flag, opt and on_event are shared with the running call, so a
 * test sets them before it starts one. events keeps growing over several runs, so a test that
 * looks at a single run clears it first.
 */
#include "tarnik-update/download.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "update_fixture.hpp"

using namespace th;
using namespace th::update;
using namespace th::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Event {
    Progress p;
    Clock::time_point at;
};

struct UpdateDownload : ::testing::Test {
    UpdateServer server{&test_ca()};
    TempDir dir;
    // Built from dir, so dir has to stay declared above it. The fixture does not create this
    // folder; the download has to.
    fs::path folder = dir / "cache/updates";
    std::atomic<bool> cancel{false};
    std::vector<Event> events;
    DownloadOptions opt;
    std::function<void(const Progress&)> on_event;

    UpdateDownload() { opt.agent = trusting_agent(); }

    // The version is fixed at 1.6.0 because part() and the expected paths are spelled with it. A
    // manifest_size of 0 stands for a manifest that gives no size.
    CheckResult offer(const std::string& body, Reply reply, std::uint64_t manifest_size = 0,
                      std::string sha = "") {
        reply.body = body;
        server.set("/pkg", reply);
        CheckResult r;
        r.version = "1.6.0";
        r.url = server.url("/pkg");
        // By default the checksum is the body's own, so the hash check passes and a test can reach
        // what comes after it. A test that wants a mismatch passes its own sha.
        r.sha256 = sha.empty() ? sha256_of(body) : sha;
        r.size = manifest_size;
        return r;
    }
    fs::path run(const CheckResult& r) {
        return download_update(r, folder, cancel, [this](const Progress& p) {
            // The event is stored before on_event runs, so it is kept even when the hook raises
            // cancel.
            events.push_back({p, Clock::now()});
            if (on_event) on_event(p);
        }, opt);
    }
    // Turns the outcome into text that a test can compare. Only AppError is caught; another
    // exception type leaves the function and fails the test.
    std::string fails(const CheckResult& r) {
        try {
            run(r);
        } catch (const AppError& e) {
            return e.display();
        }
        return "no failure";
    }
    fs::path part() const { return folder / "update-1.6.0.part"; }
};

Reply chunked(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    Reply r;
    r.chunked = true;
    r.piece_delay = delay;
    return r;
}

}  // namespace

TEST_F(UpdateDownload, StreamsWithSpacedProgressAndTheBestKnownTotal) {
    const std::string body = package_bytes(40 * 16384);
    // No Content-Length: the manifest's size is the total.
    auto path = run(offer(body, chunked(std::chrono::milliseconds(15)), 999999));
    EXPECT_EQ(path, folder / "update-1.6.0");
    EXPECT_EQ(read_file(path), body);
    EXPECT_FALSE(fs::exists(part()));
    ASSERT_GE(events.size(), 3u);
    // Stops one short of the end, because the last event is the verify one and is checked
    // separately below.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].p.stage, "download");
        EXPECT_EQ(events[i].p.total, 999999u);
        EXPECT_GT(events[i].p.speed, 0);
        // The first event has no earlier one to measure from. The gap before the verify event is
        // not checked, since the transfer may end at any point in an interval.
        if (i > 0) {
            EXPECT_GE(events[i].at - events[i - 1].at, std::chrono::milliseconds(120));
        }
    }
    const Progress& last = events.back().p;
    EXPECT_EQ(last.stage, "verify");
    EXPECT_EQ(last.done, body.size());
    EXPECT_EQ(last.total, 999999u);
    EXPECT_EQ(last.speed, 0);
    // 40 * 16384 = 655360 bytes arrived, while total still shows the 999999 of the manifest: the
    // two are reported side by side and not reconciled.
    EXPECT_EQ(progress_json(last).dump(), R"({"stage":"verify","done":655360,"total":999999,"speed":0.0})");

    // Content-Length wins over the manifest; with neither, the verify event's total is what arrived.
    events.clear();
    // The manifest claims 5 bytes and the body has 655360, so the total shows which source was
    // used.
    run(offer(body, Reply{}, 5));
    EXPECT_EQ(events.back().p.total, body.size());
    events.clear();
    run(offer(body, chunked(std::chrono::milliseconds(15)), 0));
    EXPECT_EQ(events.front().p.total, 0u);
    EXPECT_EQ(events.back().p.total, body.size());
}

TEST_F(UpdateDownload, ChecksTheHashBeforeTheMinimumSize) {
    // One byte under the limit that the 65536-byte package below passes. The checksum is correct
    // here, so the size alone causes the failure.
    EXPECT_EQ(fails(offer(package_bytes(65535), Reply{})), "بسته دانلودشده ناقص است");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(folder / "update-1.6.0"));

    // This package is both too small and wrongly hashed; getting the hash message shows which
    // check runs first.
    EXPECT_EQ(fails(offer(package_bytes(100), Reply{}, 0, std::string(64, 'c'))), kHashMismatch);
    EXPECT_FALSE(fs::exists(part()));

    events.clear();
    const auto started = std::chrono::steady_clock::now();
    auto path = run(offer(package_bytes(65536), Reply{}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(fs::file_size(path), 65536u);
    EXPECT_EQ(events.back().p.stage, "verify");
    // Arrived faster than one progress interval: only the verify event. A busy machine may take
    // longer than the interval over so small a package, and then tells its progress once as well.
    if (took < opt.progress_every) EXPECT_EQ(events.size(), 1u);
    else EXPECT_LE(events.size(), 1u + took / opt.progress_every);
}

TEST_F(UpdateDownload, CancelRemovesThePartialFileAndTheNextDownloadWorks) {
    const std::string body = package_bytes(64 * 16384);
    // Cancelling from inside a progress event guarantees that the transfer has begun and the
    // partial file exists, which a timer could not.
    on_event = [this](const Progress& p) {
        if (p.stage == "download") {
            EXPECT_TRUE(fs::exists(part()));
            cancel = true;
        }
    };
    EXPECT_EQ(fails(offer(body, chunked(std::chrono::milliseconds(10)))), kCancelled);
    EXPECT_FALSE(fs::exists(part()));

    on_event = nullptr;
    // The flag belongs to the caller and is still set after the failure, so it must be lowered
    // before the next run.
    cancel = false;
    EXPECT_EQ(read_file(run(offer(body, Reply{}))), body);
}

TEST_F(UpdateDownload, AStallKeepsThePartialFile) {
    opt.agent.stall_limit = std::chrono::milliseconds(400);
    Reply r = chunked();
    // The server falls silent after 49152 of 163840 bytes, and the shortened stall limit ends the
    // wait after 400 ms. Unlike a cancel, this leaves the received bytes in the .part file.
    r.stall_after = 3 * 16384;
    std::string text = fails(offer(package_bytes(10 * 16384), r));
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // detail after it free.
    EXPECT_EQ(text.rfind("دانلود قطع شد: ", 0), 0u) << text;
    EXPECT_EQ(fs::file_size(part()), 3u * 16384);
}

TEST_F(UpdateDownload, RequestFailuresWriteNothing) {
    CheckResult r = offer("x", Reply{});
    r.url = server.url("/missing");
    std::string text = fails(r);
    EXPECT_EQ(text.rfind("دانلود ناموفق بود: ", 0), 0u) << text;
    EXPECT_NE(text.find("404"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(part()));

    r.url = "";
    EXPECT_EQ(fails(r), "بسته\u200cای برای این سیستم منتشر نشده است");
}

TEST_F(UpdateDownload, ThePackageComesOverHttpsOnlyEvenWithTheTestHooks) {
    // The test hooks let the manifest come over plain http to 127.0.0.1; the package never does.
    UpdateServer plain(nullptr);
    const std::string body = package_bytes(70000);
    plain.set("/pkg", ok(body));
    CheckResult r = offer(body, Reply{});
    server.set("/down", redirect(plain.url("/pkg")));
    // Covers both ways to reach plain http: named directly, and through a redirect that starts on
    // https.
    for (const std::string& url : {plain.url("/pkg"), server.url("/down")}) {
        r.url = url;
        std::string text = fails(r);
        EXPECT_EQ(text.rfind("دانلود ناموفق بود: ", 0), 0u) << url << ": " << text;
        EXPECT_FALSE(fs::exists(part())) << url;
        EXPECT_FALSE(fs::exists(folder / "update-1.6.0")) << url;
    }
    // The same offer succeeds over https, which rules out the package itself as the cause of the
    // failures above.
    r.url = server.url("/pkg");
    EXPECT_EQ(read_file(run(r)), body);
}
