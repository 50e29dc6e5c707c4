// Staging files for export and import and saving attachments, on real files in throw-away XDG
// folders: names, folders, the exports clean-up's limits, and no partial copy after a failure.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tessarin/gui/attachment_save.hpp"
#include "tessarin/gui/content_export.hpp"
#include "tessarin/gui/controller.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"

namespace {
namespace content_export_test {

namespace fs = std::filesystem;
namespace staging = tessarin::gui::content_export;
using tessarin::gui::attachment_save::save_attachment;

// The XDG folders, the user's folders and a folder of source files.
class StagingDirs {
 public:
  // Points the user folders into the temporary tree, so that saved attachments land there and
  // user() can find them.
  StagingDirs() {
    env_.set("XDG_PICTURES_DIR", (xdg_ / "Pictures").string())
        .set("XDG_MUSIC_DIR", (xdg_ / "Music").string())
        .set("XDG_VIDEOS_DIR", (xdg_ / "Videos").string())
        .set("XDG_DOWNLOAD_DIR", (xdg_ / "Downloads").string());
    fs::create_directories(sources());
  }
  fs::path sources() const { return xdg_ / "sources"; }
  fs::path user(const char* folder) const { return xdg_ / folder / "Tessarin"; }
  fs::path write(const std::string& name, const std::string& content = "payload") const {
    fs::path path = sources() / name;
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  // The constructor builds the values of env_ from xdg_. Members are destroyed in reverse order,
  // so env_ goes first, while xdg_ still exists.
  tessarin_core::test_support::XdgDirs xdg_;
  tessarin_core::test_support::ScopedEnv env_;
};

// Sorted because directory_iterator promises no order. A folder that does not exist gives an empty
// list, as the error is taken up by the error code instead of being thrown.
std::vector<std::string> staging_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ContentStaging, SanitisesAndEncodesNames) {
  struct NameCase {
    std::string in;
    std::string out;
  };
  // The NUL case needs the explicit length 3, since a string built from the literal alone would
  // end after "x".
  const std::vector<NameCase> cases{{"photo.jpg", "photo.jpg"},
                                    {"dir/", "export"},
                                    {"/", "export"},
                                    {"", "export"},
                                    {"a/b\\c", "b_c"},
                                    {std::string("x\0y", 3), "x_y"}};
  for (const NameCase& c : cases) EXPECT_EQ(staging::sanitize_file_name(c.in), c.out) << c.in;
  EXPECT_EQ(staging::percent_encode_file_path("/home/u/a b~ü.png"),
            "file:///home/u/a%20b~%C3%BC.png");
}

TEST(ContentStaging, ImportDecodesAndDedupesExportDoesNeither) {
  StagingDirs dirs;
  dirs.write("a b.png", "picture");
  // The file on disk has a space in its name and the URL has "%20", so the import finds it only by
  // decoding.
  std::string url = "file://" + dirs.sources().string() + "/a%20b.png";
  auto imported = staging::stage_for_import(url);
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_EQ(imported->path, staging::shared_incoming_dir() / "a b.png");
  EXPECT_TRUE(imported->url.ends_with("/shared_incoming/a%20b.png")) << imported->url;
  EXPECT_EQ(imported->file_name, "a b.png");

  // The same URL fails as an export, because it is taken literally and no file is called
  // "a%20b.png".
  auto exported = staging::stage_for_export(url);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().to_string(),
            "Source file does not exist: " + dirs.sources().string() + "/a%20b.png");

  // Repeated imports; "%" that encodes nothing stays as it is.
  for (const char* name : {"report", "archive.tar.gz", "50%", "x%zz"}) dirs.write(name);
  // The second round finds each name taken and has to number it.
  for (int round = 0; round < 2; ++round) {
    for (const char* name : {"report", "archive.tar.gz", "50%", "x%zz"}) {
      auto again = staging::stage_for_import(dirs.sources().string() + "/" + name);
      ASSERT_TRUE(again) << name << ": " << again.error().to_string();
    }
  }
  // "_" sorts after ".", which is why "archive.tar.gz" comes before "archive.tar_1.gz" in the
  // expected list.
  EXPECT_EQ(staging_names(staging::shared_incoming_dir()),
            (std::vector<std::string>{"50%", "50%_1", "a b.png", "archive.tar.gz",
                                      "archive.tar_1.gz", "report", "report_1", "x%zz", "x%zz_1"}));

  // An export is named by its stamp; a second one of the same file gets another.
  auto first = staging::stage_for_export("file://" + (dirs.sources() / "report").string());
  // One call passes a URL and the other a plain path, and both must be accepted. A whole copy lies
  // between the two clock readings, so the microsecond stamps differ.
  auto second = staging::stage_for_export((dirs.sources() / "report").string());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(first->path.parent_path(), staging::exports_dir());
  EXPECT_TRUE(first->path.filename().string().ends_with("_report"));
  EXPECT_EQ(staging_names(staging::exports_dir()).size(), 2u);
}

TEST(ContentStaging, CleanupDeletesOnlyStagedExports) {
  StagingDirs dirs;
  fs::path outside = dirs.write("keep.txt");
  auto exported = staging::stage_for_export(outside.string());
  auto imported = staging::stage_for_import(outside.string());
  ASSERT_TRUE(exported && imported);
  fs::path exports = staging::exports_dir();
  // The link lies inside the exports folder but leads to a file outside it; both the link and its
  // target must survive.
  fs::create_symlink(outside, exports / "link.txt");
  fs::create_directories(exports / "sub");
  fs::path database = tessarin_core::paths::data_dir() / "tessarin.db";
  std::ofstream(database) << "db";

  // The entries fail different checks: the database resolves to a place outside through "..", the
  // link is not a regular file itself, "sub" and the exports folder are directories, and the last
  // two are regular files that lie elsewhere.
  const std::vector<std::string> refused{
      (exports / ".." / "tessarin.db").string(),
      "file://" + (exports / ".." / "tessarin.db").string(),
      (exports / "link.txt").string(),
      (exports / "sub").string(),
      exports.string(),
      imported->path.string(),
      outside.string(),
  };
  for (const std::string& path : refused) staging::cleanup_export(path);
  EXPECT_TRUE(fs::exists(database));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(imported->path));
  EXPECT_TRUE(fs::is_symlink(exports / "link.txt"));
  EXPECT_TRUE(fs::is_directory(exports / "sub"));

  staging::cleanup_export(exported->url.substr(0, 7) + exported->path.string());
  EXPECT_FALSE(fs::exists(exported->path));
}

TEST(AttachmentSave, ChoosesTheFolderByTypeOrExtension) {
  StagingDirs dirs;
  struct SaveCase {
    std::string file;
    std::string mime;
    const char* folder;
  };
  // A type that is not empty is expected to decide alone, in any letter case: "image" without a
  // subtype sends h.png to Downloads in spite of its extension. An empty type leaves the choice to
  // the extension.
  const std::vector<SaveCase> cases{
      {"a.png", "IMAGE/PNG", "Pictures"},
      {"b.JPEG", "", "Pictures"},
      {"c.opus", "", "Music"},
      {"d.bin", "audio/ogg", "Music"},
      {"e.webm", "", "Videos"},
      {"f.pdf", "application/pdf", "Downloads"},
      {"g.xyz", "", "Downloads"},
      {"h.png", "image", "Downloads"},
      {"noextension", "", "Downloads"},
  };
  for (const SaveCase& c : cases) {
    fs::path source = dirs.write(c.file);
    auto saved = save_attachment("file://" + source.string(), c.mime);
    ASSERT_TRUE(saved) << c.file << ": " << saved.error().to_string();
    EXPECT_EQ(*saved, dirs.user(c.folder) / c.file) << c.file;
  }
  // The loop has already saved a.png, so this copy must take the first numbered name.
  auto again = save_attachment(dirs.sources().string() + "/a.png", "image/png");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->filename(), "a_1.png");
  // The source is a folder, which is refused with the same message as a missing file.
  auto missing = save_attachment(dirs.sources().string(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Source file does not exist: " + dirs.sources().string());

  // The controller's map of a saved copy.
  tessarin::gui::controller::TessarinController controller;
  // c.opus was saved by the loop as well, hence "c_1.opus"; the empty type leads to Music by the
  // extension.
  QVariantMap map =
      controller.saveAttachment(QString::fromStdString(dirs.sources().string() + "/c.opus"), "");
  EXPECT_EQ(map["ok"].toBool(), true);
  EXPECT_EQ(map["fileName"].toString(), "c_1.opus");
  EXPECT_EQ(map["directory"].toString().toStdString(), dirs.user("Music").string());
}

// Runs `copy` in a child process whose files may not grow beyond 4 KiB, and returns whether
// the copy reported a failure there.
bool fails_when_files_are_capped(const std::function<bool()>& copy) {
  // The cap lowers the hard limit too, which an unprivileged process cannot raise again, so it is
  // confined to a child. With SIGXFSZ ignored, a write beyond the limit fails with an error
  // instead of ending the child.
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &cap);
    ::_exit(copy() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only exit code 3 counts: 0 means that the copy went through, and an end by a signal is no
  // reported failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

TEST(ContentStaging, ACopyCutShortLeavesNothing) {
  StagingDirs dirs;
  // Much larger than the cap of 4096 bytes, so a copy fails after it has already written part of
  // the data, which is the state the clean-up has to deal with.
  fs::path big = dirs.write("big.bin", std::string(64 * 1024, 'x'));
  // Both folders are made beforehand, so that the copies fail at writing and not at creating a
  // folder.
  ASSERT_TRUE(staging::make_folder(staging::shared_incoming_dir()));
  ASSERT_TRUE(staging::make_folder(staging::exports_dir()));
  EXPECT_TRUE(fails_when_files_are_capped(
      [&] { return static_cast<bool>(staging::stage_for_import(big.string())); }));
  EXPECT_TRUE(fails_when_files_are_capped(
      [&] { return static_cast<bool>(staging::stage_for_export(big.string())); }));
  EXPECT_TRUE(fails_when_files_are_capped(
      [&] { return static_cast<bool>(save_attachment(big.string(), "")); }));
  EXPECT_TRUE(staging_names(staging::shared_incoming_dir()).empty());
  EXPECT_TRUE(staging_names(staging::exports_dir()).empty());
  EXPECT_TRUE(staging_names(dirs.user("Downloads")).empty());
  // Without the cap the same copy goes through whole.
  auto imported = staging::stage_for_import(big.string());
  ASSERT_TRUE(imported);
  EXPECT_EQ(fs::file_size(imported->path), 64u * 1024u);
}

}  // namespace content_export_test
}  // namespace
