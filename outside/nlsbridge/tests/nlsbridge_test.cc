// AttachLocaleResDLL: the locale chain, the resource folder and the null result.
#include "nlsbridge/nlsbridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/instance.h"
#include "platform/resource.h"
#include "testing/scoped_locale.h"
#include "testing/test_instance.h"

namespace {

// Checks which catalog the loader picks by writing small catalogs under a temporary instance,
// setting a locale, and comparing the text read back from the loaded module. The fixture's helpers
// write one catalog and report one pick, so a case is just a set of files, a locale and flags. The
// tests change folders and settings as they go, and later expectations rest on what earlier steps
// left behind.
class NlsBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::WriteSetting("acp", "65001")); }

  // A catalog "x" for `locale` whose string 1 names the locale.
  void AddCatalog(const std::string& locale) {
    std::string folder = instance_.root() + "/resources/" + locale;
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the catalog is complete on disk
    // before a lookup reads it.
    std::ofstream(folder + "/x.cat")
        << "language " << locale << "\n[strings]\n1 = " << locale << "\n";
  }

  // The locale of the catalog AttachLocaleResDLL picks, or "null".
  static std::string Picked(int flags) {
    HMODULE module = AttachLocaleResDLL("prog.exe", "x.dll", flags, 0, 0);
    // Returns before any other library call, so a caller can still read the lookup's last error.
    if (!module) return "null";
    char text[32] = {};
    LoadStringA(module, 1, text, sizeof text);
    FreeLibrary(module);
    return text;
  }

  platform_test::TemporaryInstance instance_;
};

struct ChainCase {
  const char* locale;
  std::vector<std::string> catalogs;
  int flags;
  const char* picked;
};

TEST_F(NlsBridgeTest, FallsBackThroughTheLocaleChain) {
  // With flags 3, de_DE tries de-DE, de, en: given only de and en, it picks de. With the default
  // flag alone, de is passed over and en is picked.
  const ChainCase cases[] = {
      {"de_DE.UTF-8", {"de-DE", "de", "en"}, 3, "de-DE"},
      {"de_DE.UTF-8", {"de", "en"}, 3, "de"},
      {"de_DE.UTF-8", {"en"}, 3, "en"},
      {"de_DE.UTF-8", {"de", "en"}, NLSBRIDGE_TRY_DEFAULT, "en"},  // the language alone is skipped
      {"de_DE.UTF-8", {"en"}, NLSBRIDGE_TRY_LANGUAGE, "null"},
      {"de_AT.UTF-8", {"de", "en"}, 3, "de"},
      {"fr_FR.UTF-8", {"de", "en"}, 3, "en"},
      {"C", {"en-US", "en"}, 3, "en-US"},
      {"de_DE.UTF-8", {}, 3, "null"},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.locale << " flags " << c.flags);
    std::filesystem::remove_all(instance_.root() + "/resources");
    // The empty folder must exist even for the case without catalogs; otherwise the lookup would
    // move on to the folder beside the program.
    std::filesystem::create_directories(instance_.root() + "/resources");
    for (const std::string& catalog : c.catalogs) AddCatalog(catalog);
    platform_test::ScopedLocale locale(c.locale);
    EXPECT_EQ(c.picked, Picked(c.flags));
  }
}

TEST_F(NlsBridgeTest, NullWhenNothingLoads) {
  AddCatalog("en");
  SetLastError(0);
  EXPECT_EQ(nullptr, AttachLocaleResDLL("prog.exe", "absent.dll", 3, 0, 0));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  // The en catalog could serve x.dll, so the null here comes from the non-zero fourth argument.
  EXPECT_EQ(nullptr, AttachLocaleResDLL("prog.exe", "x.dll", 3, 1, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  // A malformed catalog does not load, and the next in the chain is taken.
  platform_test::ScopedLocale locale("de_DE.UTF-8");
  std::filesystem::create_directories(instance_.root() + "/resources/de");
  std::ofstream(instance_.root() + "/resources/de/x.cat") << "[strings]\n1 = a\n1 = b\n";
  EXPECT_EQ("en", Picked(3));
  std::filesystem::remove(instance_.root() + "/resources/en/x.cat");
  EXPECT_EQ("null", Picked(3));
  // The error of the malformed de catalog is the one reported, although en, tried after it, is
  // simply absent.
  EXPECT_EQ(ERROR_BAD_EXE_FORMAT, GetLastError());
}

TEST_F(NlsBridgeTest, ResourceFolderIsTheSettingThenTheInstanceThenBesideTheProgram) {
  char program[4096] = {};
  std::string path(program, GetModuleFileNameA(nullptr, program, sizeof program));
  // Keeps the final slash: /a/b/prog gives /a/b/resources.
  std::string beside = path.substr(0, path.rfind('/') + 1) + "resources";
  EXPECT_EQ(beside, nlsbridge::ResourceFolder());

  // The build's English catalogs are found there.
  platform_test::ScopedLocale locale("de_DE.UTF-8");
  HMODULE module = AttachLocaleResDLL("qarden.exe", "qardenres.dll", 3, 0, 0);
  ASSERT_NE(nullptr, module);
  char file[4096] = {};
  GetModuleFileNameA(module, file, sizeof file);
  EXPECT_EQ(beside + "/en/qardenres.cat", file);
  FreeLibrary(module);

  std::filesystem::create_directories(instance_.root() + "/resources");
  EXPECT_EQ(instance_.root() + "/resources", nlsbridge::ResourceFolder());
  // The instance's folder now wins although it is empty; the catalogs beside the program are not
  // searched as well.
  EXPECT_EQ(nullptr, AttachLocaleResDLL("qarden.exe", "qardenres.dll", 3, 0, 0));

  // The instance's folder still exists, so this shows that the setting outranks it.
  ASSERT_TRUE(platform::WriteSetting("resources", beside));
  EXPECT_EQ(beside, nlsbridge::ResourceFolder());
  module = AttachLocaleResDLL("qarden.exe", "qardenres.dll", 3, 0, 0);
  EXPECT_NE(nullptr, module);
  FreeLibrary(module);
  EXPECT_EQ("de-DE de en", nlsbridge::LocaleChain(3));
  EXPECT_EQ("de-DE", nlsbridge::LocaleChain(0));
}

}  // namespace
