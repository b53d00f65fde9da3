// Publishing on a newsroom that a user would meet: a local folder, OpenSSH's
// sshd serving SFTP on loopback with keys made here, and vsftpd serving FTP
// with explicit TLS with a certificate made here. Each target: the first
// publication, publishing again, a second release, the index and the feed
// read back by Python's parsers, a transfer cut in the middle, and (SFTP,
// FTPS) a server that is not the one trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/CommandLine.h"
#include "mailing/Publish.h"
#include "mailing/PressKit.h"
#include "project/ProjectFile.h"
#include "support/ProcessLimits.h"
#include "support/SshServer.h"
#include "support/TestCertificates.h"
#include "support/ScriptReport.h"
#include "support/TestSupport.h"
#include "support/VsftpdServer.h"

using namespace zarvo;
using zarvo::test::FileExists;
using zarvo::test::ReadFileBytes;
using zarvo::test::TempDir;
using zarvo::test::WriteFileBytes;
using Info = zarvo::test::TReport;

namespace {

// Has no slash at its end: the tests join it to a page name or feed.atom with "/" of their own and
// expect exactly that address in the page, the record and the feed.
constexpr char kBase[] = "https://news.example.test/press";
constexpr std::int64_t kJan14 = 1799917200;  // 2027-01-14 09:00 UTC

// newsroom_read.py's report on a file.
Info Read(const TempDir& tmp, const std::string& kind, const std::vector<std::string>& files) {
    // The script gets the kind first ("page" or "feed"), then the files. It is run from the source
    // tree, so ZARVO_SOURCE_DIR has to be the checkout the test was built from.
    std::vector<std::string> args = {"/usr/bin/python3", std::string(ZARVO_SOURCE_DIR) + "/tests/interop/newsroom_read.py",
                                     kind};
    args.insert(args.end(), files.begin(), files.end());
    // A script that fails is recorded with its error output, yet its report is still parsed. The
    // caller's own checks then run on whatever it printed.
    const zarvo::test::ProgramRun run = zarvo::test::RunProgram(tmp, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return zarvo::test::ParseReport(run.out);
}

std::vector<std::string> All(const Info& info, const std::string& name) { return zarvo::test::ReportValues(info, name); }

// The value of a name that must occur exactly once. With none or several the result is a text such
// as "(0 values)" or "(2 values)", which fails the caller's comparison and shows the count in the
// message.
std::string One(const Info& info, const std::string& name) {
    const auto values = All(info, name);
    return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " values)";
}

// Where a target keeps its files, to read them back here.
struct Target {
    std::string folder;  // on this machine (sshd serves the same folder)
    // Makes a new connection at each call, so one Target serves several publications. The openings
    // here capture by reference and read the settings when called: a change to the settings
    // between two calls changes where the next one connects.
    std::function<std::unique_ptr<TNewsroomConnection>(std::string* why)> open;
};

// Holds what the three kinds of target have in common: the settings, the press kit files and the
// two long scenarios. A scenario sees its target only as a Target, publishes through open and
// reads the result straight from the folder on disk, so the same checks serve the local folder,
// SFTP and FTPS.
class PublishTest : public ::testing::Test {
protected:
    // Leaves the settings pointing at the local folder. The SFTP and FTPS fixtures call this first
    // and then put their own target over it; in the other order the defaults would wipe theirs.
    void SetUp() override {
        SetDefaultSettings(&settings);
        CopyToSlot(settings.NewsroomUrl, sizeof settings.NewsroomUrl, kBase);
        CopyToSlot(settings.NewsroomTarget, sizeof settings.NewsroomTarget, site.Path());
        // The sizes matter later: 4 + 200000 = 200004 bytes here and 9 + 3000 = 3009 for the PDF
        // are the figures the page must show. The space in the name has to become a hyphen in the
        // published one.
        WriteFileBytes(kit.File("photo one.jpg"), "\xFF\xD8\xFF\xE0" + std::string(200000, 'p'));
        WriteFileBytes(kit.File("facts.pdf"), "%PDF-1.4\n" + std::string(3000, 'f'));
    }

    zarvo::test::Record Release(const char* headline, const char* text) {
        zarvo::test::Record r = zarvo::test::NewRecord();
        std::strcpy(r->ContactName, "Ann Sender");
        // The company becomes the site name, the feed's author and the start of "Zarvo & Sons
        // newsroom". Its ampersand shows that the markup is escaped once, since the parsers must
        // give back a plain "&".
        std::strcpy(r->ContactCompany, "Zarvo & Sons");
        std::strcpy(r->ContactEmail, "ann@example.test");
        std::strcpy(r->Headline, headline);
        std::strcpy(r->ReleaseText, text);
        return r;
    }

    // Publishes and checks that it did.
    void Publish(TPressRelease* r, const Target& t, std::int64_t now) {
        std::string why;
        // The connection lives only as long as this call, so each publication starts from a new
        // login. A failed ASSERT leaves this helper alone: the caller goes on with the failure
        // recorded.
        auto newsroom = t.open(&why);
        ASSERT_TRUE(newsroom) << why;
        ASSERT_EQ(PublishRelease(r, settings, *newsroom, now, &why), TPublishResult::kPublished) << why;
    }

    // The first release, again, and a second one, read back as a reader and
    // a feed reader would.
    void PublishRepublishAndASecond(const Target& t) {
        // The "s" may follow \xA9 directly because it is no hex digit; a letter from a to f there
        // would be read as part of the escape. The blank line in the text ends the first
        // paragraph, the only part expected as the description.
        auto spring = Release("Spring results: caf\xC3\xA9s up 20%", "Sales rose <sharply>.\r\n\r\nMore below.");
        ASSERT_TRUE(AddAttachment(spring.get(), kit.File("photo one.jpg")));
        ASSERT_TRUE(AddAttachment(spring.get(), kit.File("facts.pdf")));
        Publish(spring.get(), t, kJan14);
        // Date of the first publication, then the headline in lower case: the accent is dropped,
        // the colon and spaces give single hyphens, and the final "%" leaves no hyphen behind.
        const std::string slug = "2027-01-14-spring-results-cafes-up-20";
        // Publishing writes the slug, the address, the time and the files into the record. The
        // next publication of the same record depends on them to find its old names.
        EXPECT_STREQ(spring->PublishedSlug, slug.c_str());
        const std::string page = slug + ".html", url = std::string(kBase) + "/" + page;
        EXPECT_STREQ(spring->PublishedUrl, url.c_str());
        EXPECT_EQ(spring->PublishedAt, kJan14);
        ASSERT_EQ(spring->PublishedFileCount, 2);
        const std::string photo = slug + "-photo-one.jpg", facts = slug + "-facts.pdf";
        // Compared inside EXPECT_TRUE, so a difference does not print 200,000 bytes into the
        // failure message.
        EXPECT_TRUE(ReadFileBytes(t.folder + "/" + photo) == ReadFileBytes(kit.File("photo one.jpg")));
        EXPECT_TRUE(ReadFileBytes(t.folder + "/" + facts) == ReadFileBytes(kit.File("facts.pdf")));

        Info p = Read(tmp, "page", {t.folder + "/" + page});
        EXPECT_EQ(One(p, "canonical"), url);
        EXPECT_EQ(One(p, "og:url"), url);
        EXPECT_EQ(One(p, "og:title"), "Spring results: caf\xC3\xA9s up 20%");
        EXPECT_EQ(One(p, "og:description"), "Sales rose <sharply>.");
        EXPECT_EQ(One(p, "og:site_name"), "Zarvo & Sons");
        EXPECT_EQ(One(p, "og:type"), "article");
        // The message is evaluated only when the check fails, which is when the list has a first
        // element to show.
        EXPECT_TRUE(All(p, "load").empty()) << "the page fetches " << All(p, "load")[0];
        // Links are expected as bare file names, relative to the page, so they hold wherever the
        // folder is served.
        const std::vector<std::string> hrefs = All(p, "href");
        for (const std::string& want : {photo, facts, std::string("index.html"), std::string("feed.atom")})
            EXPECT_NE(std::find(hrefs.begin(), hrefs.end(), want), hrefs.end()) << want;
        const std::string text = One(p, "text");
        EXPECT_NE(text.find("photo one.jpg (" + ByteSizeText(200004) + ", image/jpeg)"), std::string::npos) << text;
        EXPECT_NE(text.find("facts.pdf (" + ByteSizeText(3009) + ", application/pdf)"), std::string::npos) << text;
        EXPECT_NE(text.find("Sales rose <sharply>."), std::string::npos);

        // Again, changed: the same names, the new text, listed once.
        std::strcpy(spring->Headline, "Spring results, corrected");
        std::strcpy(spring->ReleaseText, "Sales rose 21%.");
        // One hour later, which lets the feed check tell the two times apart: first published
        // stays at 09:00, updated moves to 10:00.
        Publish(spring.get(), t, kJan14 + 3600);
        // The headline has changed, but the slug must not: a new one would break links already
        // given out and leave the old page beside the new.
        EXPECT_STREQ(spring->PublishedSlug, slug.c_str());
        EXPECT_EQ(spring->PublishedAt, kJan14);
        p = Read(tmp, "page", {t.folder + "/" + page});
        EXPECT_EQ(One(p, "og:title"), "Spring results, corrected");
        Info f = Read(tmp, "feed", {t.folder + "/feed.atom"});
        ASSERT_EQ(All(f, "entry").size(), 1u);
        // The reader joins an entry's fields with "|". The page's address stands there twice, and
        // the last field is the new text, so an entry left over from the first publication would
        // not match.
        EXPECT_EQ(One(f, "entry"), "Spring results, corrected|" + url + "|" + url +
                                       "|2027-01-14T09:00:00Z|2027-01-14T10:00:00Z|Sales rose 21%.");

        // A second release: newest first in the index and the feed.
        auto summer = Release("Summer plans", "We open in Oslo.");
        // 30 days after 14 January is 13 February at the same hour, hence the date in the page
        // name and in the feed's "updated".
        Publish(summer.get(), t, kJan14 + 86400 * 30);
        const std::string summerPage = "2027-02-13-summer-plans.html";
        ASSERT_TRUE(FileExists(t.folder + "/" + summerPage));
        Info index = Read(tmp, "page", {t.folder + "/index.html"});
        EXPECT_EQ(One(index, "title"), "Zarvo & Sons newsroom");
        const std::vector<std::string> listed = All(index, "href");
        ASSERT_EQ(listed.size(), 3u);  // the feed, then the releases
        EXPECT_EQ(listed[1], summerPage);
        EXPECT_EQ(listed[2], page);
        EXPECT_TRUE(All(index, "load").empty());
        f = Read(tmp, "feed", {t.folder + "/feed.atom"});
        EXPECT_EQ(One(f, "title"), "Zarvo & Sons newsroom");
        EXPECT_EQ(One(f, "id"), std::string(kBase) + "/feed.atom");
        EXPECT_EQ(One(f, "updated"), "2027-02-13T09:00:00Z");
        EXPECT_EQ(One(f, "author"), "Zarvo & Sons");
        const std::vector<std::string> links = All(f, "link");
        EXPECT_NE(std::find(links.begin(), links.end(), "self " + std::string(kBase) + "/feed.atom"), links.end());
        const std::vector<std::string> entries = All(f, "entry");
        ASSERT_EQ(entries.size(), 2u);
        // Only the title, up to the first "|", is compared, as the order of the entries is the
        // point here.
        EXPECT_EQ(entries[0].substr(0, entries[0].find('|')), "Summer plans");
        EXPECT_EQ(entries[1].substr(0, entries[1].find('|')), "Spring results, corrected");
        // Nothing half-done is left under a name a reader would ask for.
        std::vector<std::string> names;
        // The iterator also returns names that begin with a dot, so a temporary file left behind
        // would raise the count and fail the check on dots below.
        for (const auto& entry : std::filesystem::directory_iterator(t.folder))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names.size(), 7u);  // two pages, two kit files, the index, the feed, the list
        for (const std::string& name : names)
            EXPECT_TRUE(name[0] != '.' || name == std::string(kManifestName)) << name;
    }

    // A publication whose connection or disk fails in the middle of the big
    // photo: the page, the photo and the index as they were before.
    void CutInTheMiddle(const Target& t, const std::function<void(TPressRelease*)>& publishFailing) {
        auto r = Release("Autumn", "First words.");
        ASSERT_TRUE(AddAttachment(r.get(), kit.File("photo one.jpg")));
        Publish(r.get(), t, kJan14);
        const std::string slug(r->PublishedSlug);
        std::vector<std::pair<std::string, std::string>> before;
        // The state to be kept, taken after a complete publication. The bytes are held in memory
        // because the files themselves may be written over by the attempt that fails.
        for (const std::string name : {slug + ".html", slug + "-photo-one.jpg", std::string("index.html"),
                                       std::string("feed.atom")})
            before.emplace_back(name, ReadFileBytes(t.folder + "/" + name));
        // The same path with other bytes, so the attachment need not be added again. At 3,000,004
        // bytes the photo is well past the 1,000,000 at which the failing runs stop, while the old
        // one of 200,004 would have fitted.
        WriteFileBytes(kit.File("photo one.jpg"), "\xFF\xD8\xFF\xE0" + std::string(3000000, 'q'));
        std::strcpy(r->ReleaseText, "Second words.");
        // The callback has to fail the publication and then undo whatever made it fail, settings
        // included: the Publish below goes through t again and must succeed.
        publishFailing(r.get());
        for (const auto& [name, bytes] : before) EXPECT_TRUE(ReadFileBytes(t.folder + "/" + name) == bytes) << name;
        // Were the new size stored before the upload was complete, the record would describe a
        // photo the newsroom does not have.
        EXPECT_EQ(r->PublishedFiles[0].size, 200004u);  // the record still says what is there
        // Once the way is clear again, the new photo and page go up whole.
        Publish(r.get(), t, kJan14 + 60);
        EXPECT_TRUE(ReadFileBytes(t.folder + "/" + slug + "-photo-one.jpg") == ReadFileBytes(kit.File("photo one.jpg")));
        EXPECT_NE(ReadFileBytes(t.folder + "/" + slug + ".html").find("Second words."), std::string::npos);
    }

    // Kept apart on purpose: site is the published folder and is listed whole, so the kit's
    // sources and the scratch files in tmp must not land in it.
    TempDir tmp, kit, site;
    TSettings settings;
};

}  // namespace

TEST_F(PublishTest, FolderPublishRepublishAndASecondRelease) {
    // A folder has no login, so no password callback is given.
    PublishRepublishAndASecond({site.Path(), [&](std::string* why) { return OpenNewsroom(settings, nullptr, why); }});
}

TEST_F(PublishTest, FolderDiskFullInTheMiddleLeavesTheOldFilesWhole) {
    const Target t{site.Path(), [&](std::string* why) { return OpenNewsroom(settings, nullptr, why); }};
    CutInTheMiddle(t, [&](TPressRelease* r) {
        std::string why;
        auto newsroom = t.open(&why);
        ASSERT_TRUE(newsroom) << why;
        // A disk that takes 1 MB more and no byte after.
        zarvo::test::FileSizeLimit full(1000000);
        EXPECT_EQ(PublishRelease(r, settings, *newsroom, kJan14 + 30, &why), TPublishResult::kFailed);
        EXPECT_NE(why.find("photo-one.jpg"), std::string::npos) << why;
    });
}

// Runs the scenarios over SFTP against an sshd that belongs to the fixture. GoogleTest builds a
// new fixture for each test, so no test sees another's changes to the server's known-hosts file or
// port.
class SftpPublishTest : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        // Port 0 means the server did not start. A fatal failure in SetUp keeps the test body from
        // running, and the server's log says why.
        ASSERT_NE(sshd.Port(), 0) << sshd.Log();
        Point(sshd.Port());
        CopyToSlot(settings.NewsroomKey, sizeof settings.NewsroomKey, sshd.UserKey());
        CopyToSlot(settings.NewsroomKnownHosts, sizeof settings.NewsroomKnownHosts, sshd.KnownHosts());
    }
    // Redirects later openings, also those of a Target made earlier. The folder's path follows the
    // port directly, so it has to be absolute: its first slash is what ends the port number.
    void Point(std::uint16_t port) {
        const std::string target = "sftp://" + sshd.User() + "@127.0.0.1:" + std::to_string(port) + site.Path();
        CopyToSlot(settings.NewsroomTarget, sizeof settings.NewsroomTarget, target);
    }
    // The lambda reaches the settings through the fixture, so the Target must not outlive it.
    Target Sftp() {
        return {site.Path(), [&](std::string* why) { return OpenNewsroom(settings, nullptr, why); }};
    }
    zarvo::test::SshServer sshd;
};

TEST_F(SftpPublishTest, PublishRepublishAndASecondRelease) {
    PublishRepublishAndASecond(Sftp());
}

TEST_F(SftpPublishTest, AConnectionCutInTheMiddleLeavesTheOldFilesWhole) {
    CutInTheMiddle(Sftp(), [&](TPressRelease* r) {
        // Through a relay that drops the connection after 1 MB of the 3 MB photo.
        zarvo::test::CutProxy proxy(sshd.Port(), 1000000);
        ASSERT_NE(proxy.Port(), 0);
        Point(proxy.Port());
        // The relay's port is another address for the known-hosts file.
        const std::string known = ReadFileBytes(sshd.KnownHosts());
        WriteFileBytes(settings.NewsroomKnownHosts, known + "[127.0.0.1]:" + std::to_string(proxy.Port()) +
                                                        known.substr(known.find(' ')));
        std::string why;
        auto newsroom = OpenNewsroom(settings, nullptr, &why);
        ASSERT_TRUE(newsroom) << why;
        EXPECT_EQ(PublishRelease(r, settings, *newsroom, kJan14 + 30, &why), TPublishResult::kFailed);
        // Shows that the failure came from the cut, not from a refusal earlier on.
        EXPECT_TRUE(proxy.Cut());
        // CutInTheMiddle publishes once more through the settings, and the relay is gone by then.
        Point(sshd.Port());
    });
}

TEST_F(SftpPublishTest, AHostKeyNotKnownOrAnotherIsRefused) {
    struct Case {
        const char* what;
        std::string knownHosts;
        const char* says;
    } cases[] = {
        {"another key for the address", sshd.KnownHosts(true), "is not the one in"},
        {"no key for the address", tmp.File("empty_known_hosts"), "is not in"},
        {"no known-hosts file", tmp.File("missing_known_hosts"), "is not in"},
    };
    // The table above holds only paths, so the file may be made here. The third case's file is
    // deliberately not made.
    WriteFileBytes(tmp.File("empty_known_hosts"), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whether the file exists is compared separately from its bytes, since a missing file that
        // got created empty would be a change too.
        const bool existed = FileExists(c.knownHosts);
        const std::string before = ReadFileBytes(c.knownHosts);
        CopyToSlot(settings.NewsroomKnownHosts, sizeof settings.NewsroomKnownHosts, c.knownHosts);
        std::string why;
        EXPECT_FALSE(OpenNewsroom(settings, nullptr, &why));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        // Never learnt: the file is as it was.
        EXPECT_EQ(FileExists(c.knownHosts), existed);
        EXPECT_EQ(ReadFileBytes(c.knownHosts), before);
    }
    // The right key still lets the same login in.
    CopyToSlot(settings.NewsroomKnownHosts, sizeof settings.NewsroomKnownHosts, sshd.KnownHosts());
    std::string why;
    EXPECT_TRUE(OpenNewsroom(settings, nullptr, &why)) << why;
    EXPECT_TRUE(site.List().empty());
}

// vsftpd with TLS required for the login and every data connection, each
// data connection resuming the control connection's TLS session; the
// newsroom's folder below the login's root is made by the first publication.
class FtpsPublishTest : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        ASSERT_NE(vsftpd.Port(), 0) << vsftpd.Log();
        // The server's certificate is made by the tests' own authority, so this has to come before
        // the first connection.
        zarvo::test::TrustOnlyAuthority(zarvo::test::VsftpdServer::Authority());
        Point(vsftpd.Port());
    }
    void TearDown() override { zarvo::test::TrustOnlyAuthority(""); }
    void Point(std::uint16_t port) {
        const std::string target = "ftps://" + zarvo::test::VsftpdServer::User() + "@127.0.0.1:" + std::to_string(port) +
                                   "/site/press/2027";
        CopyToSlot(settings.NewsroomTarget, sizeof settings.NewsroomTarget, target);
    }
    // Asks through the password member at the time of the call, which lets a test put in another
    // answer.
    std::unique_ptr<TNewsroomConnection> Open(std::string* why) { return OpenNewsroom(settings, password, why); }
    // The folder as seen on this machine: the path in Point's address is relative to the login's
    // root, so the server's root goes in front. The two paths have to be changed together.
    Target Ftps() {
        return {vsftpd.Root() + "/site/press/2027", [&](std::string* why) { return Open(why); }};
    }
    std::function<bool(std::string*)> password = [](std::string* p) {
        *p = zarvo::test::VsftpdServer::Password();
        return true;
    };
    zarvo::test::VsftpdServer vsftpd;
};

TEST_F(FtpsPublishTest, PublishRepublishAndASecondRelease) {
    PublishRepublishAndASecond(Ftps());
    // Passive data connections only, every one protected (vsftpd refuses
    // any other with force_anon_data_ssl and require_ssl_reuse).
    const std::string log = vsftpd.Log();
    // EPSV takes no argument here, so its quote closes at once; PORT carries one, hence the space
    // in the next search. A 522 reply would be a data connection refused over its protection.
    EXPECT_NE(log.find("\"EPSV\""), std::string::npos) << log;
    EXPECT_EQ(log.find("\"PORT "), std::string::npos) << log;
    EXPECT_EQ(log.find("FTP response: Client \"127.0.0.1\", \"522"), std::string::npos) << log;
}

TEST_F(FtpsPublishTest, AConnectionCutInTheMiddleLeavesTheOldFilesWhole) {
    CutInTheMiddle(Ftps(), [&](TPressRelease* r) {
        // A second vsftpd on the same folder whose writes end at 1 MB of the
        // 3 MB photo: the session writing it is ended there.
        zarvo::test::VsftpdOptions cutting;
        // Sharing the root makes both servers work on the same files, so the old versions are
        // really at risk and the first server can finish the job afterwards.
        cutting.root = vsftpd.Root();
        cutting.fileSizeLimit = 1000000;
        zarvo::test::VsftpdServer cut(cutting);
        ASSERT_NE(cut.Port(), 0) << cut.Log();
        Point(cut.Port());
        std::string why;
        auto newsroom = Open(&why);
        ASSERT_TRUE(newsroom) << why;
        EXPECT_EQ(PublishRelease(r, settings, *newsroom, kJan14 + 30, &why), TPublishResult::kFailed);
        EXPECT_NE(why.find("photo-one.jpg"), std::string::npos) << why;
        Point(vsftpd.Port());
    });
}

TEST_F(FtpsPublishTest, AServerNotTrustedOrNotProtectingGetsNoLoginAndNoFile) {
    struct Case {
        const char* what;
        // Filled by position in the table: the first flag turns TLS on, the list gives the names
        // in the certificate, and the next flag picks an authority the client does not trust.
        zarvo::test::VsftpdOptions options;
        std::string password;
        std::string says;
        // Whether user name and password may reach the server. The last case, where they do, also
        // proves that the searches in the log would find them.
        bool loginSent;
    } cases[] = {
        {"a certificate for another name", {true, {"ftp.other.test"}, false, {}, 0},
         zarvo::test::VsftpdServer::Password(), Txt(txTlsWrongName), false},
        {"a certificate from an unknown authority", {true, {"127.0.0.1"}, true, {}, 0},
         zarvo::test::VsftpdServer::Password(), Txt(txTlsUnknownAuthority), false},
        {"no TLS at all", {false, {"127.0.0.1"}, false, {}, 0}, zarvo::test::VsftpdServer::Password(),
         "refused TLS", false},
        {"a wrong password", {}, "not-the-password", "did not accept the login", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zarvo::test::VsftpdServer server(c.options);
        ASSERT_NE(server.Port(), 0) << server.Log();
        Point(server.Port());
        // Holds c by reference, so it is good for this pass of the loop only; the next pass
        // replaces it before opening.
        password = [&](std::string* p) {
            *p = c.password;
            return true;
        };
        std::string why;
        EXPECT_FALSE(Open(&why));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        const std::string log = server.Log();
        EXPECT_EQ(log.find("FTP command: Client \"127.0.0.1\", \"USER") != std::string::npos, c.loginSent) << log;
        EXPECT_EQ(log.find("\"PASS ") != std::string::npos, c.loginSent) << log;
        // A refused connection must not have made the newsroom's folder either.
        EXPECT_FALSE(FileExists(server.Root() + "/site/press"));
    }
}

TEST_F(FtpsPublishTest, TheCommandLineLogsInWithThePasswordTheStoreKeeps) {
    // What the timer of an embargoed release runs: nobody to ask, the
    // password from the secret store under the newsroom's own key.
    ASSERT_TRUE(SaveSettings(&settings, tmp.File("ZVR.CFG")));
    auto r = Release("Winter", "Snow.");
    const std::string project = tmp.File("winter.zpr");
    ASSERT_TRUE(WriteProjectFile(project, r.get(), nullptr));
    TSendOptions options;
    options.publish = project;
    options.settingsFile = tmp.File("ZVR.CFG");
    const std::string key = NewsroomPasswordKey(settings);
    // Scheme, user, host and port, but not the folder: newsrooms under one login share one kept
    // password.
    EXPECT_EQ(key, "newsroom ftps://anonymous@127.0.0.1:" + std::to_string(vsftpd.Port()));
    std::vector<std::string> asked;
    TSecretAccess store;
    std::string kept;
    // Stands in for the secret store: notes each key asked for, and reports a missing secret by
    // returning false.
    store.read = [&](const std::string& k, std::string* secret, std::string*) {
        asked.push_back(k);
        *secret = kept;
        return !kept.empty();
    };
    struct Case {
        const char* what;
        std::string kept;
        int status;
        std::string says;
    } cases[] = {
        {"a wrong password kept", "not-it", kExitNotSent, "did not accept the login"},
        {"the password kept", zarvo::test::VsftpdServer::Password(), kExitAllReached, "2027-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kept = c.kept;
        asked.clear();
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        EXPECT_EQ(CommandLinePublish(options, store, out, err), c.status);
        std::string said;
        for (std::FILE* f : {out, err}) {
            // The streams were just written to and stand at their end; without going back, nothing
            // would be read.
            std::rewind(f);
            char block[4096];
            for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) said.append(block, n);
            std::fclose(f);
        }
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        // Asked once, under the right key, also when the password was wrong: no second try.
        EXPECT_EQ(asked, std::vector<std::string>{key});
    }
    auto saved = zarvo::test::NewRecord();
    // Read back from disk because the command worked on the file, not on r. The slug and time must
    // have been saved there, or a later publication would take the release for a new one.
    ASSERT_TRUE(ReadProjectFile(project, saved.get(), nullptr));
    ASSERT_NE(saved->PublishedAt, 0);
    EXPECT_TRUE(FileExists(vsftpd.Root() + "/site/press/2027/" + saved->PublishedSlug + ".html"));
}

TEST_F(SftpPublishTest, AKeyWithAPassphraseOpensWithItAndAsksForNothingElse) {
    const std::string locked = sshd.UserKeyWithPassphrase("open sesame");
    ASSERT_FALSE(locked.empty());
    CopyToSlot(settings.NewsroomKey, sizeof settings.NewsroomKey, locked);
    // The passphrase is kept by the key file's path, so it belongs to the key and not to a server
    // or login.
    EXPECT_EQ(NewsroomPassphraseKey(settings), "newsroom key " + locked);
    struct Case {
        const char* what;
        bool given;
        std::string passphrase;
        const char* says;  // nullptr: opened
    } cases[] = {
        {"no passphrase to be had", false, "", "without a passphrase"},
        {"a wrong passphrase", true, "open barley", "does not open this key"},
        {"the passphrase", true, "open sesame", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted anew for each case. The callbacks capture the counters by reference and are used
        // within this pass only.
        int asked = 0, passwordAsked = 0;
        const auto passphrase = [&](std::string* p) {
            ++asked;
            *p = c.passphrase;
            return c.given;
        };
        const auto password = [&](std::string*) {
            ++passwordAsked;
            return false;
        };
        std::string why;
        auto newsroom = OpenNewsroom(settings, password, &why, passphrase);
        EXPECT_EQ(newsroom != nullptr, c.says == nullptr) << why;
        if (c.says) EXPECT_NE(why.find(c.says), std::string::npos) << why;
        // One question per opening, even after a wrong passphrase, and no falling back to a
        // password when the key cannot be used.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(passwordAsked, 0);
    }
    // The key without one is never asked a passphrase for.
    CopyToSlot(settings.NewsroomKey, sizeof settings.NewsroomKey, sshd.UserKey());
    std::string why;
    EXPECT_TRUE(OpenNewsroom(settings, nullptr, &why, [](std::string*) -> bool {
        // ADD_FAILURE may stand in a function that returns a value, where a fatal FAIL would not
        // compile.
        ADD_FAILURE() << "asked for a passphrase";
        return false;
    })) << why;
}
