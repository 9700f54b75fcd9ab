// The filesystem tools as a German-speaking administrator sees them: the
// German catalogue installed where the programs look for it and a German
// locale selected, against the C locale, which must keep the original texts.
//
// The catalogue is put in place inside a private mount namespace, on an
// overlay over the installed locale directory, and the locale is one built
// for the tests (LOCPATH): nothing of this reaches the machine.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "version.h"

#ifdef DISKSTAMP_PATH
#include <fstream>
#endif

namespace fs = std::filesystem;

namespace {

// The deepest directory on the way to `path` that exists already: the one
// the overlay covers, so that everything below it can be made on top.
std::string existing_ancestor(std::string path) {
  struct stat st;
  while (stat(path.c_str(), &st) != 0) path = fs::path(path).parent_path();
  return path;
}

class TranslatedMessages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"LANGUAGE", "LANG", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"})
      unsetenv(name);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);

    scratch = new temp_dir;
    covered = existing_ancestor(FERRULE_LOCALEDIR);
    fs::create_directory(*scratch / "upper");
    fs::create_directory(*scratch / "work");
    std::string options = "lowerdir=" + covered + ",upperdir=" + (*scratch / "upper") +
                          ",workdir=" + (*scratch / "work");
    ASSERT_EQ(mount("overlay", covered.c_str(), "overlay", 0, options.c_str()), 0)
        << "overlay over " << covered;
    fs::path messages = fs::path(FERRULE_LOCALEDIR) / "de" / "LC_MESSAGES";
    fs::create_directories(messages);
    fs::copy_file(GERMAN_CATALOGUE, messages / "ferrule.mo",
                  fs::copy_options::overwrite_existing);
  }

  static void TearDownTestSuite() {
    if (!covered.empty()) umount2(covered.c_str(), MNT_DETACH);
    delete scratch;
  }

  static inline temp_dir* scratch = nullptr;
  static inline std::string covered;
};

struct message_case {
  const char* fault;  // what a failure here would mean
  const char* program;
  std::vector<std::string> args;
  std::string english;  // standard error in the C locale
  std::string german;   // standard error in the German locale
};

const std::string regauge_banner = "regauge " FERRULE_VERSION " (" FERRULE_RELEASE_DATE ")\n";
const std::string orphanage_banner = "orphanage " FERRULE_VERSION " (" FERRULE_RELEASE_DATE ")\n";

const std::vector<message_case> cases = {
    {"regauge's usage text untranslated", REGAUGE_PATH, {"regauge"},
     regauge_banner + "usage: regauge [-d debug_flags] [-f] [-F] [-M] [-P] [-p] [--zero-inode-tables] device [new-size]\n\n",
     regauge_banner + "Aufruf: regauge [-d Debug-Flags] [-f] [-F] [-M] [-P] [-p] [--zero-inode-tables] Gerät [neue_Größe]\n\n"},
    {"regauge's error report untranslated", REGAUGE_PATH, {"regauge", "/dev/null", "12Q"},
     regauge_banner + "regauge: bad filesystem size - 12Q\n",
     regauge_banner + "regauge: ungültige Dateisystemgröße - 12Q\n"},
    {"sectorsweep's usage text untranslated", SECTORSWEEP_PATH, {"sectorsweep"},
     "Usage: sectorsweep [-b block_size] [-i input_file] [-o output_file] [-svwnf]\n"
     " [-c blocks_at_once] [-p num_passes] [-t test_pattern [-t test_pattern [...]]]\n"
     " device [last_block [start_block]]\n",
     "Aufruf: sectorsweep [-b Blockgröße] [-i Eingabedatei] [-o Ausgabedatei] [-svwnf]\n"
     " [-c Blöcke_pro_Zugriff] [-p Durchgänge] [-t Testmuster [-t Testmuster [...]]]\n"
     " Gerät [letzter_Block [erster_Block]]\n"},
    {"sectorsweep's error report untranslated", SECTORSWEEP_PATH,
     {"sectorsweep", "-b", "0", "/dev/null"},
     "sectorsweep: bad block size - 0\n",
     "sectorsweep: ungültige Blockgröße - 0\n"},
    {"sectorsweep's range check untranslated", SECTORSWEEP_PATH, {"sectorsweep", "/dev/null"},
     "sectorsweep: bad blocks range: 0-0\n",
     "sectorsweep: ungültiger Blockbereich: 0-0\n"},
    {"sectorsweep's option check untranslated", SECTORSWEEP_PATH,
     {"sectorsweep", "-t", "random", "/dev/null"},
     "sectorsweep: Random test_pattern is not allowed in read-only mode\n",
     "sectorsweep: Ein zufälliges Testmuster ist im Nur-Lese-Modus nicht erlaubt\n"},
    {"orphanage's usage text untranslated", ORPHANAGE_PATH, {"orphanage", "extra"},
     orphanage_banner + "Usage: orphanage\n",
     orphanage_banner + "Aufruf: orphanage\n"},
};

// Runs `c` in the C locale and in German; both refuse with status 1.
void expect_both_languages(const message_case& c) {
  SCOPED_TRACE(c.fault);
  std::vector<std::string> command = c.args;
  command[0] = c.program;
  run_options options;
  options.argv0 = c.args[0];

  options.env = {"LC_ALL=C"};
  program_result english = run_program(command, options);
  EXPECT_EQ(english.status, 1);
  EXPECT_EQ(english.err, c.english);

  options.env = {"LC_ALL=de_DE.UTF-8", std::string("LOCPATH=") + TEST_LOCALES};
  program_result german = run_program(command, options);
  EXPECT_EQ(german.status, 1);
  EXPECT_EQ(german.err, c.german);
  EXPECT_EQ(german.out, english.out);
}

TEST_F(TranslatedMessages, GermanLocaleSpeaksGermanAndTheCLocaleKeepsTheOriginal) {
  for (const message_case& c : cases) expect_both_languages(c);
}

// A filesystem mounted after its last check is refused with the command
// that checks it, one that exists.
TEST_F(TranslatedMessages, NotCheckedRefusalNamesTheChecker) {
  const std::string image = *scratch / "unchecked.img";
  ASSERT_TRUE(shell("mke2fs -q -F -t ext2 " + image + " 2048 && "
                    "debugfs -w -R 'ssv lastcheck 20240101' " + image + " 2>/dev/null && "
                    "debugfs -w -R 'ssv mtime 20250101' " + image + " 2>/dev/null"));
  expect_both_languages({"the not-checked refusal names no checker that exists", REGAUGE_PATH,
                         {"regauge", image, "1500"},
                         regauge_banner + "Please run 'e2fsck -f " + image + "' first.\n\n",
                         regauge_banner + "Bitte zuerst »e2fsck -f " + image + "« ausführen.\n\n"});
}

// --help speaks German too: the usage, the options' argument names and
// what each option does.
TEST_F(TranslatedMessages, HelpIsTranslated) {
  struct help_case {
    const char* program;
    std::vector<std::string> expected_lines;
  };
  const std::vector<help_case> cases = {
      {REGAUGE_PATH,
       {"Aufruf: regauge [-d Debug-Flags] [-f] [-F] [-M] [-P] [-p] [--zero-inode-tables] Gerät [neue_Größe]",
        "  -d Debug-Flags           Ablauf: 1 Test-E/A, 2 Blöcke, 4 Inodes, 8 Inode-Tabellen",
        "  -h, --help               diese Hilfe zeigen und beenden"}},
      {SECTORSWEEP_PATH,
       {"  -b Blockgröße          Blockgröße in Bytes, 1 bis 1048576 (Vorgabe 1024)",
        "      --version          die Version zeigen und beenden"}},
      {ORPHANAGE_PATH, {"Aufruf: orphanage", "      --help     diese Hilfe zeigen und beenden"}},
  };
  for (const help_case& c : cases) {
    SCOPED_TRACE(c.program);
    run_options options;
    options.argv0 = fs::path(c.program).filename();
    options.env = {"LC_ALL=de_DE.UTF-8", std::string("LOCPATH=") + TEST_LOCALES};
    program_result german = run_program({c.program, "--help"}, options);
    EXPECT_EQ(german.status, 0);
    EXPECT_EQ(german.err, "");
    for (const std::string& line : c.expected_lines)
      EXPECT_NE(german.out.find(line + "\n"), std::string::npos) << line << " not in\n" << german.out;
  }
}

#ifdef DISKSTAMP_PATH
// diskstamp's console, which is its standard output: a write that skips the
// read-back, and a copy back into an image that would replace a file.
TEST_F(TranslatedMessages, DiskstampSpeaksGermanOnItsConsole) {
  temp_dir dir;
  std::ofstream(dir / "disk.img") << std::string(1024, 'x');
  std::ofstream(dir / "floppy") << std::string(1024, '\0');
  std::ofstream(dir / "drives") << "A removable " + (dir / "floppy") + " 1 1 2 512\n";
  const std::string banner_en =
      "\r\ndiskstamp " FERRULE_VERSION " (" FERRULE_RELEASE_DATE
      ") - writes a disk image onto a removable drive\r\n";
  const std::string banner_de =
      "\r\ndiskstamp " FERRULE_VERSION " (" FERRULE_RELEASE_DATE
      ") - schreibt ein Datenträgerabbild auf ein Wechsellaufwerk\r\n";
  const std::string digest = run_program({"/usr/bin/sha256sum", dir / "disk.img"}).out.substr(0, 64);
  struct {
    std::vector<std::string> args;
    int status;
    std::string english, german;
  } cases[] = {
      {{"disk.img", "a:", "-n"}, 0,
       banner_en + "SHA-256 of disk.img: " + digest + "\r\n"
       "Transferring 1024 Bytes (2 Sectors) from Image disk.img to Drive A:\r\n"
       "100% completed.\r\r\n",
       banner_de + "SHA-256 von disk.img: " + digest + "\r\n"
       "Übertrage 1024 Bytes (2 Sektoren) vom Abbild disk.img auf Laufwerk A:\r\n"
       "100% erledigt.\r\r\n"},
      {{"-r", "a:", "disk.img"}, 1,
       banner_en + "Fatal Error: disk.img exists already; it is not overwritten.\r\n",
       banner_de + "Schwerer Fehler: disk.img existiert bereits und wird nicht überschrieben.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    std::vector<std::string> command{DISKSTAMP_PATH};
    command.insert(command.end(), c.args.begin(), c.args.end());
    run_options options;
    options.cwd = dir.path;

    options.env = {"LC_ALL=C", "DISKSTAMP_DRIVES=" + (dir / "drives")};
    program_result english = run_program(command, options);
    EXPECT_EQ(english.status, c.status);
    EXPECT_EQ(english.out, c.english);

    options.env = {"LC_ALL=de_DE.UTF-8", std::string("LOCPATH=") + TEST_LOCALES,
                   "DISKSTAMP_DRIVES=" + (dir / "drives")};
    program_result german = run_program(command, options);
    EXPECT_EQ(german.status, c.status);
    EXPECT_EQ(german.out, c.german);
  }
}
#endif

}  // namespace
