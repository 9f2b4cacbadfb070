// Where the projects live on a server: the scan's scripts, the parsers of their outputs, the evidence
// rules, and the shared path and name rules.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../servers/remote_fixture.hpp"
#include "deploy/services.hpp"
#include "golden.hpp"

using namespace th;
using test::expect_golden;
using deploy::CheckResult;
using deploy::LocalHints;
using deploy::RemoteCandidate;
using Strings = std::vector<std::string>;

namespace {


// Turns candidates into strings, with " *" after a running one, so that one comparison covers
// folder, order and flag.
Strings dirs(const std::vector<RemoteCandidate>& c) {
    Strings out;
    for (const auto& x : c) out.push_back(x.dir + (x.running ? " *" : ""));
    return out;
}

// Sets just the fields that the evidence and script tests need; git url, names and folder stay at
// their defaults.
LocalHints hints(Strings tokens, deploy::WeightMap paths = {}, deploy::WeightMap units = {},
                 deploy::WeightMap containers = {}) {
    LocalHints h;
    h.tokens = std::move(tokens);
    h.paths = std::move(paths);
    h.units = std::move(units);
    h.containers = std::move(containers);
    return h;
}

// Writes each root as "path=weight" followed by a space, the last one too, so expected strings
// must end in a space.
std::string roots_of(const deploy::RemoteEvidence& e) {
    std::string out;
    for (const auto& r : e.roots) out += fmt::format("{}={} ", r.path, r.weight);
    return out;
}

}  // namespace

TEST(RemoteScan, ScriptsArePinned) {
    expect_golden("find-script.golden", deploy::find_script("/data/apps/"));
    // A newline and an apostrophe are the hard cases for a folder name that has to travel inside a
    // quoted shell word.
    std::vector<RemoteCandidate> c = {{"/srv/shop", {}, {}, false}, {"/srv/x\ny", {}, {}, false}, {"/srv/it's", {}, {}, false}};
    expect_golden("identify-script.golden", deploy::identify_script(c));
    // /srv/a is hinted by two projects with different weights, and one path holds a newline, so
    // the golden file also fixes how repeats and unusable paths are treated.
    std::vector<LocalHints> h = {hints({}, {{"/srv/b", 2}, {"/srv/a", 3}, {"bad\npath", 3}}), hints({}, {{"/srv/a", 2}})};
    expect_golden("check-script.golden", deploy::check_script(h, {"/srv/it's here", "/srv/x\n/srv/y", "/srv/b"}));
    // A pinned folder with a newline is not sent. Being the sole one here, it leaves no ##PINNED
    // mark at all, just as when no pinned folder is given.
    EXPECT_EQ(deploy::check_script(h, {"/srv/x\n/srv/y"}).find("##PINNED"), std::string::npos);
    EXPECT_EQ(deploy::check_script(h).find("##PINNED"), std::string::npos);

    // The server's default folder leads the search roots only when it adds one.
    const std::string fixed = "f=$(for r in '/var/www' '/srv' ";
    // None of these adds a root: "/srv/" and the padded "/var/www//" are already in the fixed list
    // once tidied, and the rest are the bare root, empty, relative or broken by a newline.
    for (const char* d : {"/srv/", "/", "", "data/apps", "/data\n/apps", "  /var/www//  "})
        EXPECT_TRUE(deploy::find_script(d).starts_with(fixed)) << d;
    // Outer spaces are trimmed before the folder is quoted.
    EXPECT_TRUE(deploy::find_script(" /data/apps ").starts_with("f=$(for r in '/data/apps' '/var/www' "));
    // At most 2000 hinted paths go out.
    deploy::WeightMap many;
    // The weights are equal and the numbers padded to four digits, so text order is number order
    // and the cut after 2000 falls between p1999 and p2000.
    for (int i = 0; i < 2100; ++i) many[fmt::format("/srv/p{:04}", i)] = 2;
    std::string s = deploy::check_script({hints({}, many)});
    EXPECT_NE(s.find("'/srv/p1999'"), std::string::npos);
    EXPECT_EQ(s.find("'/srv/p2000'"), std::string::npos);
    // Long paths (a file may mention any run of path characters) keep the script within what a
    // server accepts as one command argument; one longer than a path can be is left out.
    deploy::WeightMap long_paths = {{"/srv/" + std::string(5000, 'x'), 3}};
    // Each path has 409 characters, about 818,000 for the 2000 of them, so the limit on the count
    // alone would not keep the script below 70 KB.
    for (int i = 0; i < 2000; ++i) long_paths[fmt::format("/srv/{:04}{}", i, std::string(400, 'y'))] = 2;
    s = deploy::check_script({hints({}, long_paths)});
    EXPECT_LT(s.size(), 70u * 1024);
    EXPECT_NE(s.find(fmt::format("'/srv/0000{}'", std::string(400, 'y'))), std::string::npos);
    // The overlong path has the highest weight, 3, and is still left out, while the lighter paths
    // keep their place.
    EXPECT_EQ(s.find(std::string(5000, 'x')), std::string::npos);
    std::vector<RemoteCandidate> deep;
    // 400 folders is as many as the find parser lets through, yet at 4008 characters each they
    // come to 1.6 MB. identify_script therefore needs a bound on size as well.
    for (int i = 0; i < 400; ++i) deep.push_back({fmt::format("/srv/{:03}{}", i, std::string(4000, 'z')), {}, {}, false});
    EXPECT_LT(deploy::identify_script(deep).size(), 70u * 1024);
}

TEST(RemoteScan, FindOutputGivesCandidates) {
    // Before ##RUNNING a line names a file and its folder becomes the candidate; after it a line
    // is the folder itself. "/package.json" would make the whole disk a project, so it is dropped,
    // as are relative paths.
    auto c = deploy::parse_find_output(
        "/srv/shop/package.json\n"
        "/srv/shop/.git\n"
        "/package.json\n"
        "srv/x/package.json\n"
        "  /var/www/site/index.php  \n"
        "\n"
        "##RUNNING\n"
        "/srv/api/\n"
        "/srv/shop\n"
        "\n"
        "relative\n");
    // The two finds in /srv/shop merge into one candidate, and the later running line marks that
    // same entry instead of adding another.
    EXPECT_EQ(dirs(c), (Strings{"/srv/api *", "/srv/shop *", "/var/www/site"}));

    std::string many;
    for (int i = 0; i < 450; ++i) many += fmt::format("/srv/d{:03}/x/package.json\n", i);
    // Printed last but expected first, which shows that ordering comes before the cut to 400.
    // These two take two places and leave 398, so the last one kept is d397.
    many += "/srv/b/package.json\n/srv/a/package.json\n";
    c = deploy::parse_find_output(many);
    ASSERT_EQ(c.size(), 400u);
    EXPECT_EQ(c[0].dir, "/srv/a");
    EXPECT_EQ(c[1].dir, "/srv/b");
    EXPECT_EQ(c[2].dir, "/srv/d000/x");
    EXPECT_EQ(c.back().dir, "/srv/d397/x");
}

TEST(RemoteScan, IdentifyOutputFillsCandidates) {
    std::vector<RemoteCandidate> c = {{"/srv/shop", {}, {}, false}, {"/srv/api", {}, {}, false}};
    // A line starting with @@ picks the candidate that the following lines fill. Lines ahead of
    // the first block, or in a block for a folder that is no candidate, go nowhere.
    deploy::parse_identify_output(
        "GIT=url = before-any-block\n"
        "@@/srv/shop\n"
        "GIT=\turl = git@host:acme/shop.git  \n"
        "GIT=no equals sign\n"
        "JSON=  \"name\": \"@acme/shop\",\n"
        "JSON=  \"name\" : \"\",\n"
        "JSON=  \"version\": \"1\"\n"
        "KV=name = \"shop-api\"\n"
        "KV=namespace = x\n"
        "GO=module acme/shop\n"
        "GO=// module x\n"
        "OTHER=x\n"
        "@@/srv/not-a-candidate\n"
        "JSON=\"name\": \"lost\"\n"
        "@@ /srv/api \n"
        "KV=name: my_app\n",
        c);
    // The value is what follows the equals sign, trimmed. The later GIT line without one does not
    // disturb it.
    EXPECT_EQ(c[0].git_url, "git@host:acme/shop.git");
    // Names collect from the JSON, KV and GO lines in output order. An empty name, another key
    // such as version or namespace, and a Go comment add nothing.
    EXPECT_EQ(c[0].names, (Strings{"@acme/shop", "shop-api", "acme/shop"}));
    // The spaces around the folder in its @@ line do not stop it from being found, and the "lost"
    // name of the block before has not leaked in.
    EXPECT_EQ(c[1].names, Strings{"my_app"});
    EXPECT_FALSE(c[1].git_url);
}

TEST(RemoteScan, CheckOutputSections) {
    // The lines before the first mark are paths, D for a folder and F for a file; each mark then
    // changes how the following lines are read.
    CheckResult r = deploy::parse_check_output(
        "D|/srv/shop\nF|/srv/shop/x\nX|/srv/nope\nF|/srv/shop\n"
        "##UNITS\nshop.service\nservice\nfoo.timer\n  api.service  \n##PINNED 0\n"
        "##DOCKER\nshop_web|shop|/srv/shop\nlonely\nx||\nodd|p|/srv/a|b\n"
        "##RUNNING\n/srv/api/\n");
    EXPECT_TRUE(r.pinned_dirs.empty());  // only ahead of the units
    // Compose folders and pm2's working folders, the label whole as the server gave it.
    EXPECT_EQ(r.running, (Strings{"/srv/shop", "/srv/a|b", "/srv/api/"}));
    // The numbers keep their output order, 2 before 0, and "x" is passed over because it is no
    // number.
    EXPECT_EQ(deploy::parse_check_output("##PINNED 2\n##PINNED x\n##PINNED 0\nD|/srv/shop\n##UNITS\n").pinned_dirs,
              (std::vector<std::size_t>{2, 0}));
    // /srv/shop is reported twice but counted once, and the X line is no known kind, which leaves
    // two.
    ASSERT_EQ(r.paths.size(), 2u);
    EXPECT_EQ(r.paths[0], (std::pair<std::string, bool>{"/srv/shop", false}));  // the last line decides
    // A unit needs a name in front of ".service": the bare "service" and the timer are left out,
    // and outer spaces are trimmed.
    EXPECT_EQ(r.units, (Strings{"shop.service", "api.service"}));
    // Lines with missing fields still count as containers, with the absent fields empty.
    ASSERT_EQ(r.containers.size(), 4u);
    EXPECT_EQ(r.containers[0].workdir, "/srv/shop");
    // The container's own folder ends at the next bar, while the running list above keeps
    // "/srv/a|b" from the same line.
    EXPECT_EQ(r.containers[3].workdir, "/srv/a");
    EXPECT_EQ(r.containers[1].name, "lonely");
    EXPECT_EQ(r.containers[1].project, "");
}

// The one command's output, fed whole and one byte at a time: each part lands where it belongs,
// whatever lines the find's part holds (its folder names are anyone's to choose).
TEST(RemoteScan, ScanStreamSplitsItsParts) {
    struct Case {
        const char* what;
        std::string in;
        std::string check, found, login;
        bool root_done;
    };
    // The first ##FOUND line opens root's part and the last ##LOGIN line closes it, so marks
    // inside folder names stay with the found text. A ##LOGIN with no ##FOUND before it still ends
    // the check part. root_done is false where no whole ##LOGIN line came, as when the output was
    // cut off.
    const std::vector<Case> cases = {
        {"each part", "D|/srv/a\n##UNITS\n\n##FOUND\n/srv/a/x\n##IDENTIFY\n@@/srv/a\n\n##LOGIN\n[{}]\n",
         "D|/srv/a\n##UNITS\n\n", "/srv/a/x\n##IDENTIFY\n@@/srv/a\n\n", "[{}]\n", true},
        {"a folder's name holds both marks", "c\n##FOUND\n/srv/x\n##LOGIN\n[1]\n##FOUND\n/srv/y\n\n##LOGIN\n[2]", "c\n",
         "/srv/x\n##LOGIN\n[1]\n##FOUND\n/srv/y\n\n", "[2]", true},
        {"root gave nothing (sudo refused)", "\n##LOGIN\n[]\n", "\n", "", "[]\n", true},
        {"marks only as whole lines", "x##FOUND\n##FOUND \n##FOUND\n ##LOGIN\n##LOGINX\n", "x##FOUND\n##FOUND \n",
         " ##LOGIN\n##LOGINX\n", "", false},
        {"cut off inside root's part", "c\n##FOUND\n/srv/a/package.js", "c\n", "/srv/a/package.js", "", false},
        {"a long line that ends in a mark's text", "c\n##FOUND\n/srv/" + std::string(40, 'a') + "##LOGIN\n##LOGIN\nz",
         "c\n", "/srv/" + std::string(40, 'a') + "##LOGIN\n", "z", true},
    };
    for (const auto& c : cases)
        for (bool bytewise : {false, true}) {
            // A fresh stream for each way of feeding. Byte by byte, a mark is always split over
            // several calls, so it has to be recognised across chunk borders.
            deploy::ScanStream s;
            if (bytewise)
                for (char ch : c.in) s.feed(std::string_view(&ch, 1));
            else
                s.feed(c.in);
            // The parts are read after finish(), since until the input ends a later ##LOGIN can
            // still move the split and the last line may lack its newline.
            s.finish();
            const std::string what = std::string(c.what) + (bytewise ? " (byte by byte)" : "");
            EXPECT_EQ(s.check(), c.check) << what;
            EXPECT_EQ(s.found(), c.found) << what;
            EXPECT_EQ(s.login(), c.login) << what;
            EXPECT_EQ(s.root_done(), c.root_done) << what;
        }

    // Each part has a bound of its own: a find that says too much cuts no other part short.
    deploy::ScanStream big;
    big.feed("##FOUND\n");
    const std::string line = "/srv/" + std::string(1 << 16, 'x') + "\n";
    // A line has 65,542 bytes, and the loop feeds one more than fit whole into kOutputLimit, so
    // the found part is certain to overflow.
    for (std::size_t n = 0; n <= servers::kOutputLimit / line.size(); ++n) big.feed(line);
    big.feed("##LOGIN\n[]\n");
    big.finish();
    // The text is cut exactly at the limit, but the stream keeps looking for marks beyond it, or
    // the login part would be lost.
    EXPECT_EQ(big.found().size(), servers::kOutputLimit);
    EXPECT_EQ(big.login(), "[]\n");
}

// The scan command carries root's part as an argument of its own, quoted once, on each way to root.
TEST(RemoteScan, ScanCommandRoutes) {
    Server s;
    s.username = "deploy";
    s.use_sudo = true;
    // The short words FIND and CHECK take the place of real scripts, so the golden file shows the
    // wrapping alone. With no password there is nothing to send on standard input.
    auto plain = deploy::scan_command(s, std::nullopt, "FIND", "CHECK");
    expect_golden("scan-command.golden", plain.command);
    EXPECT_FALSE(plain.stdin_text);
    // The apostrophe would need escaping in a shell word; on standard input the password goes as
    // it is, plus the newline that ends it for sudo -S.
    auto with_password = deploy::scan_command(s, std::string("pw'x"), "FIND", "CHECK");
    // This sudo call sits inside a single-quoted word, so its own quotes appear as '\''. The exec
    // line takes standard input away from root's script, which therefore cannot read from the
    // stream that carried the password.
    EXPECT_NE(with_password.command.find(R"(sudo -S -p '\'''\'' sh -c "exec </dev/null; $1")"), std::string::npos)
        << with_password.command;
    EXPECT_EQ(with_password.stdin_text, "pw'x\n");
    s.username = "root";
    // use_sudo is still set and a password is given, but a login as root needs neither: the script
    // runs through plain sh and standard input stays unused.
    auto as_root = deploy::scan_command(s, std::string("pw"), "FIND", "CHECK");
    EXPECT_NE(as_root.command.find("\nsh -c \"$1\"\necho\n"), std::string::npos) << as_root.command;
    EXPECT_FALSE(as_root.stdin_text);
    // Root's part, pinned by the golden file, goes as the same last argument on every route.
    const size_t at = plain.command.rfind(" thb '");
    ASSERT_NE(at, std::string::npos);
    // Skips the five characters of " thb ", so root_part begins at its opening quote and can be
    // compared whole with the end of the other commands.
    const std::string root_part = plain.command.substr(at + 5);
    EXPECT_TRUE(root_part.starts_with("'thb_found() {\n  FIND\n}\n")) << root_part;
    for (const auto* c : {&with_password, &as_root}) EXPECT_TRUE(c->command.ends_with(" thb " + root_part));

    // The hinted paths alone, for a look of their own; none, no look.
    EXPECT_EQ(deploy::paths_script({hints({}, {{"/srv/b", 2}, {"bad\npath", 3}})}),
              R"(for p in '/srv/b'; do if [ -d "$p" ]; then echo "D|$p"; elif [ -e "$p" ]; then echo "F|$p"; fi; done; true)");
    EXPECT_EQ(deploy::paths_script({hints({"x"})}), "");
}

TEST(RemoteScan, EvidenceRules) {
    // Paths: the heaviest hint wins, ties share; folders give roots, files outside roots go to extra.
    CheckResult check;
    // The flag tells a folder (true) from a file (false), which decides whether a path outside the
    // known project places can be a root.
    check.paths = {{"/srv/shop/docker-compose.yml", false},
                   {"/etc/nginx/sites-enabled/shop.conf", false},
                   {"/usr/local/bin/shop", false},
                   {"/srv/shop/data", true},
                   {"/opt/file", false},
                   {"/srv/both", true}};
    // The first two projects compete for the compose file with weights 3 and 2 and tie on
    // /srv/both, while the last two tie on db.service.
    std::vector<LocalHints> h = {
        hints({"shopweb"}, {{"/srv/shop/docker-compose.yml", 3}, {"/etc/nginx/sites-enabled/shop.conf", 2},
                            {"/usr/local/bin/shop", 2}, {"/srv/shop/data", 2}, {"/opt/file", 2}, {"/srv/both", 2}}),
        hints({"myapp"}, {{"/srv/shop/docker-compose.yml", 2}, {"/srv/both", 2}}, {{"db.service", 2}}),
        hints({"other"}, {}, {{"db.service", 2}})};
    // "my-app-api" matches the token myapp once dashes are ignored. "api" alone is too common to
    // belong to anyone, and "nobody" has no matching token.
    check.units = {"my-app-api.service", "api.service", "db.service", "nobody.service"};
    // One container for each way of matching: a working folder inside a root, a name that starts
    // with a token, and a compose project equal to a token.
    check.containers = {{"x_web_1", "x", "/srv/shop/deploy"}, {"shop_web", "", ""}, {"cache", "myapp", "/opt/cache/run"}};
    // "worker" can be placed just by its folder below /srv/both, and "myapp-jobs" just by its
    // name, since /tmp is no root.
    std::vector<deploy::Pm2Process> pm2 = {{"worker", "/srv/both/w", "", "", {}}, {"myapp-jobs", "/tmp", "", "", {}}};

    auto ev = deploy::gather_evidence(h, check, pm2);
    // The compose file gives /srv/shop weight 3, and the folder /srv/shop/data with weight 2 leads
    // to the same root without lowering it.
    EXPECT_EQ(roots_of(ev[0]), "/srv/shop=3 /srv/both=2 ");
    EXPECT_EQ(ev[0].strength, 3);
    // /opt/file lies where a project folder could, but it is a file, so it becomes an extra and
    // not a root.
    EXPECT_EQ(ev[0].extra, (Strings{"/etc/nginx/sites-enabled/shop.conf", "/usr/local/bin/shop", "/opt/file"}));
    EXPECT_EQ(ev[0].containers, (Strings{"x_web_1", "shop_web"}));  // by its working folder; by name runs
    EXPECT_EQ(ev[0].processes, Strings{"worker"});
    EXPECT_TRUE(ev[0].units.empty());

    EXPECT_EQ(roots_of(ev[1]), "/srv/both=2 /opt/cache=2 ");  // the compose folder adds its root
    // The first unit comes from its name, the second from the hint.
    EXPECT_EQ(ev[1].units, (Strings{"my-app-api.service", "db.service"}));
    EXPECT_EQ(ev[1].containers, Strings{"cache"});
    // /srv/both belongs to two projects, so "worker" shows up in the evidence of both.
    EXPECT_EQ(ev[1].processes, (Strings{"worker", "myapp-jobs"}));
    EXPECT_EQ(ev[1].strength, 2);

    EXPECT_EQ(ev[2].units, Strings{"db.service"});  // the same hinted weight: both receive it
    EXPECT_EQ(ev[2].strength, 2);
    EXPECT_TRUE(ev[2].roots.empty() && ev[2].containers.empty());

    // Nothing on the server: evidence with strength 0 for everyone.
    ev = deploy::gather_evidence(h, {}, {});
    for (const auto& e : ev) EXPECT_TRUE(!e.any() && e.strength == 0);
}

TEST(RemoteScan, PathAndNameRules) {
    // A root is the first folder below a known parent such as /srv, /opt, /app or /var/www; below
    // /home the user's folder comes in between. The parent alone is no project, /root and /etc
    // give none, and doubled slashes collapse.
    struct {
        const char* path;
        std::optional<std::string> root;
    } roots[] = {{"/srv/shop/docker-compose.yml", "/srv/shop"}, {"/home/deploy/shop/current", "/home/deploy/shop"},
                 {"/var/www/html/index.php", "/var/www/html"},  {"/opt/shop", "/opt/shop"},
                 {"//app//x//y", "/app/x"},                     {"/var/www", std::nullopt},
                 {"/srv", std::nullopt},                        {"/home/deploy", std::nullopt},
                 {"/root/shop", std::nullopt},                  {"/etc/nginx/sites-enabled/shop", std::nullopt},
                 {"", std::nullopt}};
    for (const auto& c : roots) EXPECT_EQ(deploy::project_root_of(c.path), c.root) << c.path;

    // A folder lies within itself, and a trailing slash makes no difference.
    EXPECT_TRUE(deploy::path_within("/srv/shop", "/srv/shop/"));
    EXPECT_TRUE(deploy::path_within("/srv/shop/a", "/srv/shop"));
    // The comparison goes by whole path parts; a bare prefix test would take shop-old for a part
    // of shop.
    EXPECT_FALSE(deploy::path_within("/srv/shop-old", "/srv/shop"));
    // The disk's root and an empty parent hold nothing, otherwise each path would count as inside
    // them.
    EXPECT_FALSE(deploy::path_within("/srv", "/"));
    EXPECT_FALSE(deploy::path_within("/srv", ""));

    // The name may go on after the token, and separators are ignored: "my-app" reads as myapp and
    // "-api" is the rest.
    EXPECT_EQ(deploy::service_name_score("my-app-api.service", false, 0, {"myapp"}), 1);
    // A common word such as api proves nothing, even when it equals the token.
    EXPECT_EQ(deploy::service_name_score("api.service", false, 0, {"api"}), 0);
    EXPECT_EQ(deploy::service_name_score("shop_web", false, 0, {"shopweb"}), 1);
    // The token has to lead the name; at the end it does not count.
    EXPECT_EQ(deploy::service_name_score("web-shop", false, 0, {"shop"}), 0);
    // With the flag set, the given weight 3 is returned whatever the name, even without tokens.
    EXPECT_EQ(deploy::service_name_score("anything", true, 3, {}), 3);

    // The key must be exactly "name", followed by = or a colon. An empty value is passed over for
    // the next line that has one, and just one layer of quotes comes off, so the inner quotes
    // around q remain.
    struct {
        const char* text;
        std::optional<std::string> name;
    } names[] = {{"name = \"shop-api\"", "shop-api"}, {"name: my_app", "my_app"}, {"namespace = x", std::nullopt},
                 {"[package]\nname = ''\nname='x'", "x"}, {"  name\t=  ' \"q\" '  ", "\"q\""}, {"nam = x", std::nullopt}};
    for (const auto& c : names) EXPECT_EQ(deploy::parse_name_line(c.text), c.name) << c.text;
}
