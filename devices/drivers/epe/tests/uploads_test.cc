// The EPE uploads against the simulated terminal on the virtual clock: plain files by folder
// and layout, the welcome image's restart, whitelist and package archives, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "drivers/epe/tests/epe_testing.h"
#include "kdevices/kd_dev.h"

namespace {

using kd_drv_test::Callback;

// A USTAR archive of (name, type flag, data) records.
std::string tar_of(const std::vector<std::tuple<std::string, char, std::string>>& records) {
  // A record becomes a 512-byte header, its data and zero padding up to the next 512-byte
  // boundary.
  std::string out;
  for (const auto& [name, type, data] : records) {
    std::string h(512, '\0');
    // A name longer than 100 bytes is cut to fit its header field; a shorter one keeps the zero
    // bytes of the fresh header behind it.
    std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    // Numbers are octal text: 5 bytes of data give "00000000005".
    std::snprintf(&h[124], 12, "%011o", static_cast<unsigned>(data.size()));
    std::snprintf(&h[136], 12, "%011o", 0);
    h[156] = type;
    // The literal is split so that "\0" is not read together with "00" as one octal escape. memcpy
    // carries the inner zero byte that a string copy would stop at.
    std::memcpy(&h[257],
                "ustar\0"
                "00",
                8);
    // The checksum counts its own field as eight spaces, so the fill comes before the sum, and the
    // other header fields must be set by then.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    out += h;
    out += data;
    // The outer modulo keeps full blocks unpadded: 5 bytes get 507 zeros, while 0 or 512 bytes get
    // none.
    out.append((512 - data.size() % 512) % 512, '\0');
  }
  // Two zero blocks end the archive.
  out.append(1024, '\0');
  return out;
}

// A test calls opened() before upload(), which reuses the flags recorded there to put a like
// terminal in place after a restart. From then on sim_ is the new terminal, so a test that
// inspects the first one takes its pointer before the upload.
class EpeUploads : public epe_test::EpeFixture {
 protected:
  // Runs an upload; with `restart` the terminal restarts after it, and a terminal of the same
  // flags is there when the framework reconnects.
  Callback& upload(const std::string& bytes, const char* name, const char* restart = nullptr) {
    Callback& c = callback();
    const KD_result_t r =
        KD_dev_upload_file_data(dev(), bytes.data(), bytes.size(), name, c.cb(), c.arg());
    // The call itself is expected to succeed even for files that are refused later; those refusals
    // arrive as the callback's result. EXPECT is used because ASSERT cannot return from a function
    // that has a value.
    EXPECT_EQ(r, KD_RESULT_SUCCESS);
    if (r != KD_RESULT_SUCCESS) return c;
    if (restart != nullptr) {
      // The clock moves in 1 ms steps, at most 1000 of them, until the restart request shows up; a
      // negative time means it has not been seen.
      for (int i = 0; i < 1000 && time_of(restart) < 0; ++i) clock.advance_ms(1);
      EXPECT_GE(time_of(restart), 0) << restart;
      // Taken before make() puts the next terminal in place. The restart tests read these lines
      // instead of since_open().
      before_restart_ = host_lines();
      make(flags_);
    }
    run_until(c, 120000);
    return c;
  }
  // The host lines after the open.
  std::vector<std::string> since_open() const {
    std::vector<std::string> all = host_lines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(open_lines_),
                                    all.end());
  }
  void opened(const std::vector<std::string>& flags) {
    // The flags are kept first, for upload(). The line count is taken after the open, so the
    // open's own requests stay out of the comparisons.
    flags_ = flags;
    ASSERT_TRUE(open(make(flags)));
    open_lines_ = host_lines().size();
  }
  size_t open_lines_ = 0;
  std::vector<std::string> flags_;
  std::vector<std::string> before_restart_;  // the host lines up to the restart
};

// The given name differs from the stored one in case only: "welcome.PNG" must arrive as
// "Welcome.png", and the folder depends on the family.
TEST_F(EpeUploads, AWelcomeImageGoesToTheModelsFolderInItsOwnSpellingAndRestarts) {
  struct Case {
    const char* family;
    const char* path;
  } const kCases[] = {{"LUXE6000", "Stock62/files/Welcome.png"},
                      {"LUXE8000", "Stock/files/Welcome.png"}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.family);
    // The framework wraps SetUp and TearDown around the whole test once. Tearing down first gives
    // each family a fresh fixture and keeps the calls paired.
    TearDown();
    SetUp();
    opened({"--platform", "2.7.9", "--family", k.family, "--loadid", "L1"});
    Callback& c = upload("PNG", "welcome.PNG", "> GET /cgi-bin/platform/restart?time=10");
    const std::vector<std::string> lines(
        before_restart_.begin() + static_cast<std::ptrdiff_t>(open_lines_), before_restart_.end());
    // ASSERT stops the test here, since the indexing below needs the lines to exist.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "> GET /cgi-bin/package/clear");
    EXPECT_EQ(lines[1], std::string("> POST /cgi-bin/file/put?path=") + k.path);
    EXPECT_EQ(lines.back(), "> GET /cgi-bin/platform/restart?time=10");
    // The framework reopened the terminal after its restart, reading its information again.
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    EXPECT_GE(time_of("> GET /cgi-bin/platform/sysinfo"), 0);
  }
}

TEST_F(EpeUploads, APlainFileOnTheNewLayoutAndNoRestart) {
  opened({});
  Callback& c = upload("hello", "notes.txt");
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(sim_->facts().files["pinpad/files/notes.txt"], "hello");
  // The whole list is compared, so a restart or any other extra request fails the test.
  EXPECT_EQ(since_open(),
            (std::vector<std::string>{"> GET /cgi-bin/package/clear",
                                      "> POST /cgi-bin/file/put?path=pinpad/files/notes.txt"}));
}

TEST_F(EpeUploads, AnEmptyFileIsSentEmpty) {
  opened({});
  Callback& c = upload("", "empty.txt");
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // count() is used because operator[] would create an empty entry for a missing file and hide the
  // failure.
  EXPECT_EQ(sim_->facts().files.count("pinpad/files/empty.txt"), 1u);
}

TEST_F(EpeUploads, AWhitelistArchiveUploadsEachFileAfterItsClearThenRestarts) {
  opened({});
  const std::string tar =
      tar_of({{"WhiteList.xml", '0', "<white_list/>"}, {"WhiteList.xml.sig", '0', "SIG"}});
  auto* before = sim_.get();
  Callback& c = upload(tar, "ranges.tar", "> GET /cgi-bin/platform/restart?time=10");
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(before->facts().files["pinpad/files/WhiteList.xml"], "<white_list/>");
  EXPECT_EQ(before->facts().files["pinpad/files/WhiteList.xml.sig"], "SIG");
  const std::vector<std::string> lines(
      before_restart_.begin() + static_cast<std::ptrdiff_t>(open_lines_), before_restart_.end());
  // Two clear and put pairs plus the restart make five lines at least; what lies between them is
  // left open.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + 4),
      (std::vector<std::string>{"> GET /cgi-bin/package/clear",
                                "> POST /cgi-bin/file/put?path=pinpad/files/WhiteList.xml",
                                "> GET /cgi-bin/package/clear",
                                "> POST /cgi-bin/file/put?path=pinpad/files/WhiteList.xml.sig"}));
  EXPECT_EQ(lines.back(), "> GET /cgi-bin/platform/restart?time=10");
}

// README.txt is neither a manifest, a signature nor an rpm, so it must be left out of the install.
// The upper-case extension must still count as a tar.
TEST_F(EpeUploads, APackageUploadsItsManifestSignatureAndRpmsThenInstalls) {
  opened({});
  const std::string tar = tar_of({{"README.txt", '0', "read me"},
                                  {"manifest.xml", '0', "<m/>"},
                                  {"manifest.xml.sig", '0', "S"},
                                  {"app-1.0.rpm", '0', "RPM"}});
  auto* before = sim_.get();
  Callback& c = upload(tar, "update.TAR", "> GET /cgi-bin/package/install");
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(before->installed(),
            (std::vector<std::string>{"manifest.xml", "manifest.xml.sig", "app-1.0.rpm"}));
}

TEST_F(EpeUploads, PackageFilesAreStagedFiftyMillisecondsApartWithTheirBytes) {
  opened({});
  const std::string tar = tar_of({{"manifest.xml", '0', "<manifest/>"},
                                  {"manifest.xml.sig", '0', "SIG"},
                                  {"a.rpm", '0', "RPM-A"},
                                  {"b.RPM", '0', "RPM-B"}});
  auto* before = sim_.get();
  Callback& c = upload(tar, "update.tar", "> GET /cgi-bin/package/install");
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  std::vector<std::string> targets;
  std::vector<std::string> bodies;
  // Targets and bodies are filled side by side, so one index names the same request in both: 0 is
  // the clear, 1 to 4 are the loads, 5 is the install.
  for (const auto& k : before->kept()) {
    targets.push_back(k.target);
    bodies.push_back(k.body);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/cgi-bin/package/clear", "/cgi-bin/package/load?fileName=manifest.xml",
                         "/cgi-bin/package/load?fileName=manifest.xml.sig",
                         "/cgi-bin/package/load?fileName=a.rpm",
                         "/cgi-bin/package/load?fileName=b.RPM", "/cgi-bin/package/install"}));
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[1], "<manifest/>");
  EXPECT_EQ(bodies[4], "RPM-B");
  // Each file goes out 50 ms after the one before (the terminal answers at once).
  std::vector<int64_t> asked;
  for (const devsim::Transcript::Line& l : before->transcript().lines()) {
    // rfind with position 0 tests for a prefix, whatever file name follows it.
    if (l.text.rfind("> POST /cgi-bin/package/load", 0) == 0) asked.push_back(l.time_ms);
  }
  ASSERT_EQ(asked.size(), 4u);
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 50);
}

// A third file takes the archive out of the whitelist form, so it is judged as a package and lacks
// all three parts. The directory record does not count as a file either.
TEST_F(EpeUploads, ThreeRegularFilesOrDirectoriesOnlyMakeAPackage) {
  opened({});
  Callback& three = upload(
      tar_of(
          {{"WhiteList.xml", '0', "a"}, {"WhiteList.xml.sig", '0', "b"}, {"other.txt", '0', "c"}}),
      "x.tar");
  EXPECT_EQ(three.result(), KD_RESULT_PARAMNOTSUPPORTED);
  EXPECT_EQ(three.value("error"),
            "can't load package, tar was missing files: *manifest.xml *manifest.xml.sig *.rpm");
  Callback& dirs = upload(tar_of({{"dir/", '5', ""}}), "y.tar");
  EXPECT_EQ(dirs.result(), KD_RESULT_PARAMNOTSUPPORTED);
}

TEST_F(EpeUploads, APackageWithoutItsManifestIsRefusedWithTheMissingParts) {
  opened({});
  Callback& c = upload(tar_of({{"app.rpm", '0', "RPM"}}), "p.tar");
  EXPECT_EQ(c.result(), KD_RESULT_PARAMNOTSUPPORTED);
  EXPECT_EQ(c.value("error"),
            "can't load package, tar was missing files: *manifest.xml *manifest.xml.sig");
  auto* before = sim_.get();
  // The signature may be absent as long as the manifest is there. The refusal before it leaves the
  // terminal usable.
  Callback& unsigned_ok = upload(tar_of({{"manifest.xml", '0', "M"}, {"app.rpm", '0', "R"}}),
                                 "q.tar", "> GET /cgi-bin/package/install");
  EXPECT_EQ(unsigned_ok.result(), KD_RESULT_SUCCESS) << unsigned_ok.value("error");
  EXPECT_EQ(before->installed(), (std::vector<std::string>{"manifest.xml", "app.rpm"}));
}

// Path-like names end in INVALIDUSE, while unreadable archives and bad characters end in
// PARAMNOTSUPPORTED.
TEST_F(EpeUploads, RefusedBeforeAnyRequest) {
  opened({});
  Callback& bad = upload("not a tar archive at all", "bad.tar");
  EXPECT_EQ(bad.result(), KD_RESULT_PARAMNOTSUPPORTED);
  Callback& empty = upload("", "empty.tar");
  EXPECT_EQ(empty.result(), KD_RESULT_PARAMNOTSUPPORTED);
  for (const char* name : {"../etc/passwd", "a/b.txt", ".."}) {
    SCOPED_TRACE(name);
    Callback& c = upload("x", name);
    EXPECT_EQ(c.result(), KD_RESULT_INVALIDUSE);
  }
  // Control characters and archive records that climb out of their folder.
  Callback& ctl = upload("x", "a\tb.txt");
  EXPECT_EQ(ctl.result(), KD_RESULT_PARAMNOTSUPPORTED);
  EXPECT_EQ(ctl.value("error"), "Invalid file name");
  for (const char* record : {"a/../x.xml", "/etc/x.xml", "dir/WhiteList.xml", "WhiteList.xml\n"}) {
    SCOPED_TRACE(record);
    // The valid manifest beside the bad record shows that one bad name refuses the whole archive.
    Callback& c = upload(tar_of({{record, '0', "data"}, {"manifest.xml", '0', "M"}}), "z.tar");
    EXPECT_EQ(c.result(), KD_RESULT_PARAMNOTSUPPORTED);
    EXPECT_EQ(c.value("error"), "Invalid file name");
  }
  // One check at the end covers every upload above, as none of them may have added a host line.
  EXPECT_TRUE(since_open().empty());
}

}  // namespace
