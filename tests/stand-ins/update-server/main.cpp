// The update server for the end-to-end tests: `update_stand_in DIR [NEXT]` makes a test CA in DIR,
// offers version 1.6.0 (notes with markup, a package that is a shell script), prints
//   update stand-in https://127.0.0.1:<port>/update.json <ca.pem>
// and serves until its standard input closes. The package, once installed and started, writes
// DIR/restarted (its process id on the first line, its arguments on the second) and then, with NEXT,
// becomes the program NEXT with the same arguments; without it, it ends.
#include <unistd.h>

#include <iostream>
#include <string>

#include "../update_server.hpp"
#include "tarnik-update/sha256.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: update_stand_in DIR [NEXT]\n";
        return 2;
    }
    std::filesystem::path dir = std::filesystem::absolute(argv[1]);
    auto quoted = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    th::test::TestCa ca(dir / "ca");
    th::test::UpdateServer server(&ca);

    const std::string marker = quoted((dir / "restarted").string());
    std::string pkg = "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$*\" > " + marker + ".tmp && mv " + marker + ".tmp " + marker + "\n";
    pkg += argc == 3 ? "exec " + quoted(std::filesystem::absolute(argv[2]).string()) + " \"$@\"\n" : "exit 0\n";
    while (pkg.size() < 65536) pkg += "# padding to the smallest package size\n";
    th::update::Sha256 h;
    h.add(pkg);
    // Slow enough for a cancel to land while the download runs.
    th::test::Reply slow = th::test::ok(pkg);
    slow.chunked = true;
    slow.piece_delay = std::chrono::milliseconds(1000);
    server.set("/pkg", slow);
    server.set("/update.json",
               th::test::ok(R"({"version":"1.6.0","date":"2026-12-01","notes":["<b>Bold</b> and <script>x()</script>",)"
                            R"("Second note"],"linux-x64":{"url":")" + server.url("/pkg") + R"(","sha256":")" +
                            h.hex() + R"(","size":)" + std::to_string(pkg.size()) + "}}"));
    std::cout << "update stand-in " << server.url("/update.json") << " " << ca.ca_pem.string() << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
