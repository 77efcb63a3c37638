/*
 * Checks the loader from name mapping up to calls into loaded modules, mostly by observing the
 * dynamic linker and /proc rather than trusting returned statuses alone. The fixtures build a
 * temporary installation, point the two environment variables at it, and copy small prebuilt
 * modules in under whatever file name a case needs. A typical case loads a module, calls an entry
 * that returns a telling number, cancels, and then asks the dynamic linker whether the object is
 * gone. The loader is reached through loader(), outside the fixtures, so a case has to cancel what
 * it loaded; a library left behind could answer a later lookup by entry name.
 */
#include "platform/loader/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace qrv {
namespace {

// --- Names --------------------------------------------------------------------------------

struct EntryCase {
  std::string name;
  std::string symbol;  // empty: refused
};

// Letters are folded to upper case, '-' becomes '_', and trailing blanks and NULs are dropped. The
// QKNNAMP row gives its length, 10 (seven letters, a blank, two NULs), because a plain literal
// would end at the first NUL. A blank inside the name, a dot, a slash or a backslash refuses it,
// as does a name that is empty once trimmed.
TEST(EntryNames, MapWithoutRegardToCase) {
  const EntryCase cases[] = {
      {"kJ_greq", "KJ_GREQ"},
      {"KJ_GREQ", "KJ_GREQ"},
      {"Kj_GrEq", "KJ_GREQ"},
      {"a-b", "A_B"},
      {"KJ_QUERY_RD_FILE_SPEC-CREATE", "KJ_QUERY_RD_FILE_SPEC_CREATE"},
      {"__DosSemClear", "__DOSSEMCLEAR"},
      {std::string("QKNNAMP \0\0", 10), "QKNNAMP"},
      {"", ""},
      {"    ", ""},
      {"lib/x", ""},
      {"a\\b", ""},
      {"..x", ""},
      {"a b", ""},
  };
  for (const EntryCase& c : cases) {
    // The marker shows that a refused name leaves the output as it was.
    std::string symbol = "unchanged";
    LoadStatus st = map_entry_name(c.name, &symbol);
    if (c.symbol.empty()) {
      EXPECT_EQ(st.code, kLoadBadName) << c.name;
      EXPECT_EQ(symbol, "unchanged") << c.name;
      EXPECT_FALSE(st.text.empty());
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.text;
      EXPECT_EQ(symbol, c.symbol) << c.name;
    }
  }
}

// The program flag and the file are compared only where ok is true; refused rows fill them with
// placeholders.
struct ModuleCase {
  std::string name;
  bool ok;
  bool program;
  std::string file;
};

// Names are folded to lower case here, the opposite of entry names. No extension or .dll gives a
// library, "name.so"; .exe gives a program, whose file has no extension. Another extension is
// refused, even .so itself, and so is an extension with no stem before it.
TEST(ModuleNames, MapExtensionsAndRefusePaths) {
  const ModuleCase cases[] = {
      {"x.dll", true, false, "x.so"},
      {"x", true, false, "x.so"},
      {"X   ", true, false, "x.so"},
      {"QKNNAMP ", true, false, "qknnamp.so"},
      {"QRVEFCOP.DLL", true, false, "qrvefcop.so"},
      {"y.exe", true, true, "y"},
      {"QRVEVOSK.EXE", true, true, "qrvevosk"},
      {"lib/x.dll", false, false, ""},
      {"../x", false, false, ""},
      {"a/b", false, false, ""},
      {"a\\b", false, false, ""},
      {"..", false, false, ""},
      {"", false, false, ""},
      {"  ", false, false, ""},
      {"x.txt", false, false, ""},
      {"x.so", false, false, ""},
      {".dll", false, false, ""},
  };
  for (const ModuleCase& c : cases) {
    ModuleName m;
    LoadStatus st = map_module_name(c.name, &m);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << st.text;
    if (!c.ok) {
      EXPECT_EQ(st.code, kLoadBadName) << c.name;
      continue;
    }
    EXPECT_EQ(m.program, c.program) << c.name;
    EXPECT_EQ(m.file, c.file) << c.name;
  }
}

// --- Directories --------------------------------------------------------------------------

class EnvGuard {
 public:
  // Records whether the variable existed apart from its value, so that one set to the empty string
  // comes back as empty and not as unset.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (had_) old_ = v;
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  void set(const std::string& v) { setenv(name_, v.c_str(), 1); }
  void unset() { unsetenv(name_); }

 private:
  // Kept as a pointer, not a copy: the name must outlive the guard, which string literals do.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// With both variables unset the directories come from the build tree. The build path is made
// canonical first, since a symbolic link in it would make equal directories compare unequal. A
// name without extension counts as a program for program_path, though map_module_name takes it for
// a library; x.dll is a valid module name but is refused here because it is no program.
TEST(Directories, LibraryAndProgramsBesideTheRunningProgram) {
  EnvGuard lib("ZJLIBP");
  EnvGuard mod("ZJMODP");
  lib.unset();
  mod.unset();
  const fs::path build = fs::canonical(QRV_BUILD_DIR);
  EXPECT_EQ(fs::path(library_directory()), build / "lib");
  EXPECT_EQ(fs::path(program_directory()), build / "bin");
  std::string path;
  ASSERT_TRUE(program_path("y.exe", &path).ok());
  EXPECT_EQ(fs::path(path), build / "bin" / "y");
  ASSERT_TRUE(program_path("QRVMD", &path).ok());
  EXPECT_EQ(fs::path(path), build / "bin" / "qrvmd");
  EXPECT_EQ(program_path("x.dll", &path).code, kLoadBadName);
  EXPECT_EQ(program_path("../y.exe", &path).code, kLoadBadName);
}

TEST(Directories, SearchPathSkipsEmptyElementsAndEndsWithTheLibraryDirectory) {
  EnvGuard lib("ZJLIBP");
  EnvGuard mod("ZJMODP");
  lib.set("/opt/zj/lib");
  // Six elements, of which four are empty or blank and drop out. The library directory is then
  // appended without removing duplicates, so /opt/zj/lib is expected twice.
  mod.set(";/r1/lib;;/opt/zj/lib; ;");
  const std::vector<std::string> want = {"/r1/lib", "/opt/zj/lib", "/opt/zj/lib"};
  EXPECT_EQ(module_search_path(), want);
  mod.unset();
  EXPECT_EQ(module_search_path(), std::vector<std::string>{"/opt/zj/lib"});
}

// --- Loading ------------------------------------------------------------------------------

// A temporary installation: lib/ (ZJLIBP) and a region's lib/ for ZJMODP, filled with copies
// of the test modules under the names a test needs.
class LoaderTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into tmpl in place, hence the mutable string. The root is made
  // canonical because the tests compare paths reported by the loader as plain strings. ZJMODP is
  // unset so that a value inherited from the environment cannot add directories to the search.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qrv-loader-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    lib_ = root_ / "lib";
    mod_ = root_ / "region" / "lib";
    fs::create_directories(lib_);
    fs::create_directories(mod_);
    libp_.set(lib_.string());
    modp_.unset();
  }
  void TearDown() override { fs::remove_all(root_); }

  static fs::path built(const std::string& name) {
    return fs::path(QRV_LDT_DIR) / (name + ".mod");
  }
  // Overwriting an existing target rewrites the same file, so its inode stays;
  // ProgramCopyTest::replace is the way to get a new one.
  void put(const std::string& module, const fs::path& dir, const std::string& as) {
    fs::copy_file(built(module), dir / as, fs::copy_options::overwrite_existing);
  }
  // RTLD_NOLOAD yields a handle only if the object is already loaded, but that handle counts as a
  // reference. Without the dlclose the probe itself would keep the module loaded and spoil later
  // checks.
  static bool loaded(const fs::path& path) {
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
  }
  // The address must be that of an entry taking no arguments and returning int32_t; nothing checks
  // this.
  static int32_t call0(void* address) {
    return reinterpret_cast<int32_t (*)()>(address)();
  }
  // Finds the entry afresh at each call, so no address is kept across a cancel. A failed lookup is
  // reported and gives -1, which no caller expects.
  static int32_t resolve_call(std::string_view entry) {
    void* address = nullptr;
    LoadStatus st = loader().resolve(entry, &address);
    EXPECT_TRUE(st.ok()) << st.text;
    return st.ok() ? call0(address) : -1;
  }

  fs::path root_, lib_, mod_;
  // As members the guards are constructed before SetUp changes the variables and destroyed after
  // TearDown, so they save and restore the values from outside the test.
  EnvGuard libp_{"ZJLIBP"};
  EnvGuard modp_{"ZJMODP"};
};

// The three spellings must give the same address, not merely entries that behave alike.
TEST_F(LoaderTest, OneEntryInThreeSpellings) {
  put("ldt_counter_a", lib_, "x.so");
  ASSERT_TRUE(loader().load("x").ok());
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  ASSERT_TRUE(loader().resolve("kJ_greq", &a).ok());
  ASSERT_TRUE(loader().resolve("KJ_GREQ", &b).ok());
  ASSERT_TRUE(loader().resolve("Kj_GrEq", &c).ok());
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  EXPECT_EQ(call0(a), 101);
  EXPECT_EQ(resolve_call("a-b"), 201);
  loader().cancel("x");
}

// The reported path is the file found, whatever spelling asked for it. A library load refuses
// program names (y.exe) and anything with a directory part.
TEST_F(LoaderTest, NameSpellingsLoadOneLibrary) {
  put("ldt_counter_a", lib_, "x.so");
  std::string p1, p2, p3;
  ASSERT_TRUE(loader().load("x.dll", &p1).ok());
  ASSERT_TRUE(loader().load("x", &p2).ok());
  ASSERT_TRUE(loader().load("X   ", &p3).ok());
  EXPECT_EQ(p1, (lib_ / "x.so").string());
  EXPECT_EQ(p2, p1);
  EXPECT_EQ(p3, p1);
  // One reference for the three loads: one cancel unloads.
  loader().cancel("X.DLL");
  EXPECT_FALSE(loaded(lib_ / "x.so"));
  EXPECT_EQ(loader().load("y.exe").code, kLoadBadName);
  EXPECT_EQ(loader().load("lib/x.dll").code, kLoadBadName);
  EXPECT_EQ(loader().load("../x").code, kLoadBadName);
}

// The same file name holds different modules in the two directories: LDT_WHICH returns 1 in
// ldt_counter_a and 2 in ldt_counter_b, so the 2 shows which file was taken.
TEST_F(LoaderTest, SearchPathDirectoryComesBeforeTheLibraryDirectory) {
  put("ldt_counter_a", lib_, "x.so");
  put("ldt_counter_b", mod_, "x.so");
  modp_.set(";" + mod_.string() + ";;");
  std::string path;
  ASSERT_TRUE(loader().load("x", &path).ok());
  EXPECT_EQ(path, (mod_ / "x.so").string());
  EXPECT_EQ(resolve_call("LDT_WHICH"), 2);
  EXPECT_FALSE(loaded(lib_ / "x.so"));
  loader().cancel("x");
  EXPECT_FALSE(loaded(mod_ / "x.so"));
}

TEST_F(LoaderTest, FailuresGiveDistinctStatusesAndLeaveNothingLoaded) {
  put("ldt_counter_a", lib_, "x.so");
  {
    // The inner block closes the stream, so the text is in the file before the loader opens it.
    std::ofstream bad(lib_ / "bad.so");
    bad << "this is no shared object\n";
  }
  LoadStatus missing_lib = loader().load("nosuch");
  EXPECT_EQ(missing_lib.code, kLoadNoLibrary);
  EXPECT_NE(missing_lib.text.find("nosuch.so"), std::string::npos) << missing_lib.text;

  LoadStatus bad = loader().load("bad.dll");
  EXPECT_EQ(bad.code, kLoadBadLibrary);
  EXPECT_NE(bad.text.find("bad.so"), std::string::npos) << bad.text;
  // Being more than 20 characters longer than the path, the text must carry a reason as well as
  // the file name.
  EXPECT_GT(bad.text.size(), (lib_ / "bad.so").string().size() + 20) << bad.text;

  void* address = nullptr;
  EXPECT_EQ(loader().resolve("NO_SUCH_ENTRY", &address).code, kLoadNoEntry);
  EXPECT_EQ(loader().resolve("", &address).code, kLoadBadName);

  // A call by a name with no entry of that name in its library: the library goes again.
  put("ldt_counter_a", lib_, "noentry.so");
  int32_t rc = 0;
  LoadStatus st = call_by_name("noentry.dll", &rc);
  EXPECT_EQ(st.code, kLoadNoEntry);
  EXPECT_FALSE(loaded(lib_ / "noentry.so"));
  EXPECT_EQ(call_by_name("nosuch", &rc).code, kLoadNoLibrary);
  EXPECT_EQ(call_by_name("a/b", &rc).code, kLoadBadName);
  EXPECT_EQ(call_by_name("y.exe", &rc).code, kLoadBadName);
  EXPECT_EQ(loader().bind("nosuch", &address).code, kLoadNoLibrary);
}

// Arguments after rc are handed on to the entry: it receives a pointer to 40 and returns 42.
TEST_F(LoaderTest, CallByLibraryNameRunsItsEntry) {
  put("ldt_counter_b", lib_, "x.so");
  int32_t value = 40;
  int32_t rc = 0;
  ASSERT_TRUE(call_by_name("x.dll", &rc, &value).ok());
  EXPECT_EQ(rc, 42);
  // The call loaded it and this deliverable keeps it until it cancels.
  EXPECT_TRUE(loaded(lib_ / "x.so"));
  loader().cancel("x");
  EXPECT_FALSE(loaded(lib_ / "x.so"));
}

// The counter restarts at 1 in the second round. Had the object stayed loaded, the first bump of
// that round would return 3.
TEST_F(LoaderTest, CancelledModuleReloadsWithFreshStaticData) {
  put("ldt_counter_a", lib_, "x.so");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(loader().load("x").ok());
    EXPECT_EQ(resolve_call("LDT_BUMP"), 1);
    EXPECT_EQ(resolve_call("LDT_BUMP"), 2);
    ASSERT_TRUE(loader().cancel("x").ok());
    EXPECT_FALSE(loaded(lib_ / "x.so"));
  }
}

// The runner module makes the call to the victim, whose name it is given. The result reads as 42
// followed by 1, so a victim cut short, or one still loaded after the call, would give another
// number.
TEST_F(LoaderTest, CancelDuringTheCallTakesEffectOnReturn) {
  put("ldt_runner", lib_, "ldt_runner.so");
  put("ldt_victim", lib_, "ldt_victim.so");
  ASSERT_TRUE(loader().load("ldt_runner").ok());
  int32_t rc = 0;
  ASSERT_TRUE(call_by_name("LDTR_DRIVE", &rc, "ldt_victim").ok());
  // The victim ran to its end (42) and was gone once its caller's call had returned (1).
  EXPECT_EQ(rc, 421);
  EXPECT_FALSE(loaded(lib_ / "ldt_victim.so"));
  loader().cancel("ldt_runner");
  EXPECT_FALSE(loaded(lib_ / "ldt_runner.so"));
}

// References belong to the deliverable that asked: the runner module holds one through LDTR_LOAD,
// this test program another. Only when both have cancelled may the object go.
TEST_F(LoaderTest, TwoDeliverablesKeepAModuleUntilBothCancel) {
  put("ldt_runner", lib_, "ldt_runner.so");
  put("ldt_counter_a", lib_, "x.so");
  ASSERT_TRUE(loader().load("ldt_runner").ok());
  // Starts at -1 so that the 0 checked below can only come from the call.
  int32_t rc = -1;
  ASSERT_TRUE(call_by_name("LDTR_LOAD", &rc, "x").ok());
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(loader().load("x").ok());
  ASSERT_TRUE(loader().cancel("x").ok());
  EXPECT_TRUE(loaded(lib_ / "x.so"));
  ASSERT_TRUE(loader().cancel("x").ok());  // a second cancel drops no one else's reference
  EXPECT_TRUE(loaded(lib_ / "x.so"));
  ASSERT_TRUE(call_by_name("LDTR_CANCEL", &rc, "x").ok());
  EXPECT_FALSE(loaded(lib_ / "x.so"));
  loader().cancel("ldt_runner");
}

// bind has to take a reference for its caller even though the runner had already loaded the
// module. Otherwise the runner's cancel would unload it and leave the bound address dangling.
TEST_F(LoaderTest, BindHoldsTheModuleItFoundLoadedElsewhere) {
  put("ldt_runner", lib_, "ldt_runner.so");
  put("ldt_counter_a", lib_, "x.so");
  ASSERT_TRUE(loader().load("ldt_runner").ok());
  int32_t rc = -1;
  ASSERT_TRUE(call_by_name("LDTR_LOAD", &rc, "x").ok());
  void* address = nullptr;
  ASSERT_TRUE(loader().bind("Ldt_Bump", &address).ok());
  ASSERT_TRUE(call_by_name("LDTR_CANCEL", &rc, "x").ok());
  EXPECT_TRUE(loaded(lib_ / "x.so"));
  EXPECT_EQ(call0(address), 1);
  loader().cancel("x");
  EXPECT_FALSE(loaded(lib_ / "x.so"));
  loader().cancel("ldt_runner");
}

// Both libraries define LDT_WHICH. The earlier one answers (2) until it is cancelled; the lookup
// then falls through to the later one (1).
TEST_F(LoaderTest, FirstLoadedDefinitionWins) {
  put("ldt_counter_b", lib_, "first.so");
  put("ldt_counter_a", lib_, "second.so");
  ASSERT_TRUE(loader().load("first").ok());
  ASSERT_TRUE(loader().load("second").ok());
  EXPECT_EQ(resolve_call("ldt_which"), 2);
  loader().cancel("first");
  EXPECT_EQ(resolve_call("ldt_which"), 1);
  loader().cancel("second");
}

// The "." in the requested path is gone from the reported one, and that reported path is the key
// for resolve_in, enter_in and cancel_path. A lookup by entry name alone must not see such a
// module, though resolve_in still folds the case of the entry.
TEST_F(LoaderTest, ModuleByPathIsFoundOnlyThroughItsPath) {
  fs::path apps = root_ / "trans";
  fs::create_directories(apps);
  put("ldt_counter_a", apps, "prog.mod");
  std::string path;
  ASSERT_TRUE(loader().load_path((apps / "." / "prog.mod").string(), &path).ok());
  EXPECT_EQ(path, (apps / "prog.mod").string());
  void* address = nullptr;
  EXPECT_EQ(loader().resolve("LDT_WHICH", &address).code, kLoadNoEntry);
  ASSERT_TRUE(loader().resolve_in(path, "ldt_which", &address).ok());
  EXPECT_EQ(call0(address), 1);
  EXPECT_EQ(loader().resolve_in(path, "NOPE", &address).code, kLoadNoEntry);
  {
    // The pin holds the module past cancel_path; leaving this block releases it, and only then is
    // the object unloaded.
    CallPin pin;
    ASSERT_TRUE(loader().enter_in(path, "LDT_BUMP", &pin).ok());
    ASSERT_TRUE(loader().cancel_path(path).ok());
    EXPECT_TRUE(loaded(path));  // pinned by the running call
    EXPECT_EQ(reinterpret_cast<int32_t (*)()>(pin.address())(), 1);
  }
  EXPECT_FALSE(loaded(path));
  // With the module gone the status is a missing library, where an unknown entry in a loaded
  // module gave kLoadNoEntry.
  EXPECT_EQ(loader().resolve_in(path, "LDT_WHICH", &address).code, kLoadNoLibrary);
  EXPECT_EQ(loader().load_path((apps / "none.mod").string()).code, kLoadNoLibrary);
}

// The module refers to LDT_USER_VALUE, which it does not define, so its load fails until qrveuser
// is loaded and its symbols can be found. The module is cancelled before the library it draws on.
TEST_F(LoaderTest, ApplicationModulesFindTheEntriesOfQrveuser) {
  fs::path apps = root_ / "trans";
  fs::create_directories(apps);
  put("ldt_app", apps, "ldtapp.mod");
  put("ldt_counter_b", lib_, "qrveuser.so");
  LoadStatus before = loader().load_path((apps / "ldtapp.mod").string());
  EXPECT_EQ(before.code, kLoadBadLibrary);
  EXPECT_NE(before.text.find("LDT_USER_VALUE"), std::string::npos) << before.text;
  ASSERT_TRUE(loader().load("qrveuser").ok());
  std::string path;
  ASSERT_TRUE(loader().load_path((apps / "ldtapp.mod").string(), &path).ok());
  void* address = nullptr;
  ASSERT_TRUE(loader().resolve_in(path, "LDTAPP", &address).ok());
  EXPECT_EQ(call0(address), 1003);
  loader().cancel_path(path);
  loader().cancel("qrveuser");
  EXPECT_FALSE(loaded(lib_ / "qrveuser.so"));
}

// --- Program modules from private copies -------------------------------------------------

// Memory files of this process holding a copy of a module file named `file`.
int copies_of(const std::string& file) {
  int n = 0;
  // The kernel shows such a descriptor as "/memfd:NAME (deleted)". The blank at the end closes the
  // file name, so a longer name starting the same way does not match.
  const std::string want = "/memfd:qrv-module:" + file + " ";
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    // The error_code form keeps a descriptor that cannot be read, or that closes meanwhile, from
    // throwing; it is passed over.
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.compare(0, want.size(), want) == 0) ++n;
  }
  return n;
}

// Whether this process maps the file at `path` itself.
bool maps_file(const fs::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path ends a maps line, so the tail is compared. The length test comes first because the
    // subtraction would wrap for a shorter line and compare would throw.
    if (line.size() >= path.string().size() &&
        line.compare(line.size() - path.string().size(), std::string::npos, path.string()) == 0)
      return true;
  }
  return false;
}

// Gives the name the dynamic linker loaded the object by: the file's path, or /proc/self/fd/N for
// a copy. It is empty if the address lies in no loaded object.
std::string object_name(const void* address) {
  Dl_info info;
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

// Adds a program file in a directory outside the library search, so that load_program may use a
// private copy of it.
class ProgramCopyTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    apps_ = root_ / "trans";
    fs::create_directories(apps_);
    // A name of its own: copies are counted by file name in the whole process.
    file_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".mod";
    prog_ = apps_ / file_;
  }
  // Loads prog.mod as a program and calls `entry` in it.
  int32_t load_call(const char* entry, void** address = nullptr) {
    // The loader must report the file's own path, never the copy's name, and symbol_in takes that
    // path. The module stays loaded afterwards: the caller has to cancel it before expecting fresh
    // static data. Without an address the result is -1.
    std::string path;
    LoadStatus st = loader().load_program(prog_.string(), &path);
    EXPECT_TRUE(st.ok()) << st.text;
    EXPECT_EQ(path, prog_.string());
    void* a = nullptr;
    st = loader().symbol_in(path, entry, &a);
    EXPECT_TRUE(st.ok()) << st.text;
    if (address != nullptr) *address = a;
    return a != nullptr ? call0(a) : -1;
  }
  // Replaces prog.mod by a new file (new inode), as an install does.
  void replace(const std::string& module) {
    // Written beside the target and renamed over it, so the path gets a new inode while the old
    // file's contents are never touched.
    put(module, apps_, "prog.new");
    fs::rename(apps_ / "prog.new", prog_);
  }
  std::string file_;
  fs::path apps_, prog_;
};

// One counter is followed through one object: 1 and 2 before the cancel, 3 through the pin after
// it. It is back at 1 only when the object has really been unloaded.
TEST_F(ProgramCopyTest, AProgramRunsFromACopyOfItsOwnWithFreshStaticDataAtEachLoad) {
  put("ldt_counter_a", apps_, file_);
  void* bump = nullptr;
  EXPECT_EQ(load_call("LDT_BUMP", &bump), 1);
  EXPECT_EQ(call0(bump), 2);
  // Loaded from the copy, but known by the file's canonical path.
  EXPECT_EQ(object_name(bump).rfind("/proc/self/fd/", 0), 0u) << object_name(bump);
  EXPECT_FALSE(maps_file(prog_));
  EXPECT_EQ(loader().module_path_of(bump), prog_.string());
  EXPECT_EQ(copies_of(file_), 1);
  void* address = nullptr;
  EXPECT_EQ(loader().resolve("LDT_WHICH", &address).code, kLoadNoEntry);
  // symbol_in takes the spelling as given, so lower case finds nothing here, unlike resolve_in.
  EXPECT_EQ(loader().symbol_in(prog_.string(), "ldt_which", &address).code, kLoadNoEntry);
  {
    CallPin pin;
    ASSERT_TRUE(loader().enter_in(prog_.string(), "LDT_BUMP", &pin).ok());
    ASSERT_TRUE(loader().cancel_path(prog_.string()).ok());
    EXPECT_EQ(reinterpret_cast<int32_t (*)()>(pin.address())(), 3);  // pinned by the call
  }
  EXPECT_EQ(loader().symbol_in(prog_.string(), "LDT_BUMP", &address).code, kLoadNoLibrary);
  // Unloaded: the next load starts with fresh static data, from the same copy.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(load_call("LDT_BUMP"), 1);
    ASSERT_TRUE(loader().cancel_path(prog_.string()).ok());
  }
  // The file's stamp did not change, so name_for returned the same descriptor for each reload and
  // made no further copy.
  EXPECT_EQ(copies_of(file_), 1);
}

// Each change is noticed by comparing the file's stamp with the one recorded for the copy.
// LDT_WHICH tells which module's bytes were really loaded.
TEST_F(ProgramCopyTest, AReplacedOrRewrittenFileIsSeenAtItsNextLoad) {
  put("ldt_counter_a", apps_, file_);
  EXPECT_EQ(load_call("LDT_WHICH"), 1);
  loader().cancel_path(prog_.string());
  replace("ldt_counter_b");
  EXPECT_EQ(load_call("LDT_WHICH"), 2);
  loader().cancel_path(prog_.string());
  // Written over in place (same inode).
  put("ldt_counter_a", apps_, file_);
  EXPECT_EQ(load_call("LDT_WHICH"), 1);
  loader().cancel_path(prog_.string());
  // Only the change time moves: still a new copy.
  put("ldt_counter_b", apps_, file_);
  const auto when = fs::last_write_time(prog_);
  EXPECT_EQ(load_call("LDT_WHICH"), 2);
  loader().cancel_path(prog_.string());
  put("ldt_counter_a", apps_, file_);
  // Putting the modification time back itself moves the change time, so the stamp differs even if
  // size, inode and modification time all match.
  fs::last_write_time(prog_, when);
  EXPECT_EQ(load_call("LDT_WHICH"), 1);
  loader().cancel_path(prog_.string());
  // The replaced copies went with their objects.
  EXPECT_EQ(copies_of(file_), 1);
}

// While the pin holds the old object, its copy cannot be closed: the descriptor number could be
// reused while the dynamic linker still knows the object by that name. Hence two copies are open
// at once, the old one answering 1 and the new one 2.
TEST_F(ProgramCopyTest, ACopyStaysWhileACallRunsInItAndGoesAfter) {
  put("ldt_counter_a", apps_, file_);
  EXPECT_EQ(load_call("LDT_BUMP"), 1);
  {
    CallPin pin;
    ASSERT_TRUE(loader().enter_in(prog_.string(), "LDT_WHICH", &pin).ok());
    loader().cancel_path(prog_.string());
    replace("ldt_counter_b");
    // The new file loads from a copy of its own beside the old one, still in use.
    EXPECT_EQ(load_call("LDT_WHICH"), 2);
    EXPECT_EQ(copies_of(file_), 2);
    EXPECT_EQ(reinterpret_cast<int32_t (*)()>(pin.address())(), 1);
    loader().cancel_path(prog_.string());
  }
  // This load matters for the count below: a retired copy is closed by the sweep in name_for,
  // which runs at a load, not when the pin is released.
  EXPECT_EQ(load_call("LDT_WHICH"), 2);
  EXPECT_EQ(copies_of(file_), 1);
  loader().cancel_path(prog_.string());
}

TEST_F(ProgramCopyTest, AFailedLoadLeavesNoCopyBehind) {
  {
    std::ofstream(prog_) << "not a module at all";
  }
  LoadStatus st = loader().load_program(prog_.string());
  EXPECT_EQ(st.code, kLoadBadLibrary);
  // The message must name the program's file, not the /proc/self/fd name the load was tried under.
  EXPECT_NE(st.text.find(prog_.string()), std::string::npos) << st.text;
  EXPECT_EQ(copies_of(file_), 0);
  // A module whose load needs an entry of qrveuser: the text names it, no copy stays; once
  // qrveuser is there the same file loads from a copy.
  put("ldt_app", apps_, file_);
  // Only puts the library in place; it is not loaded yet, so the next load still fails on the
  // undefined symbol.
  put("ldt_counter_b", lib_, "qrveuser.so");
  st = loader().load_program(prog_.string());
  EXPECT_EQ(st.code, kLoadBadLibrary);
  EXPECT_NE(st.text.find("LDT_USER_VALUE"), std::string::npos) << st.text;
  EXPECT_EQ(copies_of(file_), 0);
  ASSERT_TRUE(loader().load("qrveuser").ok());
  void* address = nullptr;
  EXPECT_EQ(load_call("LDTAPP", &address), 1003);
  EXPECT_EQ(object_name(address).rfind("/proc/self/fd/", 0), 0u);
  loader().cancel_path(prog_.string());
  loader().cancel("qrveuser");
  EXPECT_EQ(loader().load_program((apps_ / "none.mod").string()).code, kLoadNoLibrary);
  EXPECT_EQ(copies_of("none.mod"), 0);
}

TEST_F(ProgramCopyTest, FilesACopyCouldResolveDifferentlyLoadFromTheirPath) {
  // Text naming $ORIGIN or another program module, appended after the module's own bytes.
  for (const std::string& tail : {std::string("$ORIGIN/lib"), std::string("other.mod\0", 10)}) {
    put("ldt_counter_a", apps_, file_);
    {
      std::ofstream(prog_, std::ios::app | std::ios::binary) << tail;
    }
    void* address = nullptr;
    EXPECT_EQ(load_call("LDT_WHICH", &address), 1);
    EXPECT_EQ(object_name(address), prog_.string());
    EXPECT_EQ(copies_of(file_), 0);
    loader().cancel_path(prog_.string());
  }
  // The process has the file itself loaded already: one object, not a second from a copy.
  put("ldt_counter_a", apps_, file_);
  void* own = dlopen(prog_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(own, nullptr);
  void* address = nullptr;
  EXPECT_EQ(load_call("LDT_BUMP", &address), 1);
  // Equal addresses prove there is one object; a second one from a copy would have its own
  // LDT_BUMP and its own counter.
  EXPECT_EQ(address, dlsym(own, "LDT_BUMP"));
  loader().cancel_path(prog_.string());
  dlclose(own);
  // A module in a directory searched for libraries keeps its path (its entries are found
  // by name there).
  modp_.set(apps_.string());
  EXPECT_EQ(load_call("LDT_WHICH", &address), 1);
  EXPECT_EQ(object_name(address), prog_.string());
  // Found by entry name alone, which a program module outside the search path does not allow.
  EXPECT_EQ(resolve_call("LDT_WHICH"), 1);
  loader().cancel_path(prog_.string());
  EXPECT_EQ(copies_of(file_), 0);
}

// Both forms of cancel report success yet leave this library loaded, so the count of 1 comes from
// the object loaded at the start.
TEST_F(LoaderTest, CancelOfTheForwardingLibraryDoesNothing) {
  put("ldt_counter_a", lib_, "qrv0utl2.so");
  std::string path;
  ASSERT_TRUE(loader().load("qrv0utl2.dll", &path).ok());
  ASSERT_TRUE(loader().cancel("qrv0utl2.dll").ok());
  ASSERT_TRUE(loader().cancel_path(path).ok());
  EXPECT_TRUE(loaded(path));
  EXPECT_EQ(resolve_call("LDT_BUMP"), 1);
}

TEST_F(LoaderTest, CallsAndCancelsFromSeveralThreads) {
  put("ldt_counter_a", lib_, "x.so");
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, and each thread writes only its own element,
  // so no lock is needed. The checks are made after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        int32_t value = 1;
        int32_t rc = 0;
        LoadStatus st = call_by_name("x.dll", &rc, &value);
        if (!st.ok() || rc != 2) ++failures[t];
        // Staggers the cancels: threads 0 and 3 cancel at rounds 0, 3, 6, thread 1 at 1, 4, 7,
        // thread 2 at 2, 5, 8. Calls therefore meet a module that is loaded, in use or just
        // cancelled, and must return 2 in every case.
        if (i % 3 == t % 3) loader().cancel("x");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // The last rounds may or may not have left the module loaded, so the status is not checked, only
  // that it is gone.
  loader().cancel("x");
  EXPECT_FALSE(loaded(lib_ / "x.so"));
}

// A substitute loader sees the calls made by name.
class CountingLoader : public Loader {
 public:
  int enters = 0;
  // Fails on purpose: a call by name that went through resolve instead of enter would not succeed.
  LoadStatus resolve(std::string_view, void**) override { return {kLoadNoEntry, "fake"}; }
  LoadStatus load(std::string_view, std::string*) override { return {}; }
  LoadStatus load_path(std::string_view, std::string*) override { return {}; }
  LoadStatus load_program(std::string_view, std::string*) override { return {}; }
  LoadStatus symbol_in(std::string_view, std::string_view, void**) override { return {}; }
  std::string module_path_of(const void*) override { return {}; }
  LoadStatus resolve_in(std::string_view, std::string_view, void**) override { return {}; }
  LoadStatus bind(std::string_view, void**) override { return {}; }
  LoadStatus enter(std::string_view, CallPin* pin) override {
    ++enters;
    // This object serves both as the loader to be left and as the token, which lets leave check
    // that it gets back what enter gave out.
    pin->reset(this, this, reinterpret_cast<void*>(&answer));
    return {};
  }
  LoadStatus enter_in(std::string_view, std::string_view, CallPin*) override { return {}; }
  LoadStatus cancel(std::string_view) override { return {}; }
  LoadStatus cancel_path(std::string_view) override { return {}; }
  void leave(void* token) override { left = token == this; }
  bool left = false;
  // Stands in for a module's entry and is called with the arguments of call_by_name: 21 gives 42.
  static int32_t answer(int32_t* v) { return *v * 2; }
};

TEST(LoaderSubstitute, CallsByNameGoThroughTheInstalledLoader) {
  CountingLoader fake;
  Loader* previous = set_loader(&fake);
  int32_t v = 21;
  int32_t rc = 0;
  EXPECT_TRUE(call_by_name("ANYTHING", &rc, &v).ok());
  EXPECT_EQ(rc, 42);
  EXPECT_EQ(fake.enters, 1);
  // Already true when call_by_name has returned, so the pin is released within the call.
  EXPECT_TRUE(fake.left);
  // The fake lives on this test's stack; left installed, it would be used after its lifetime by
  // whatever calls the loader next.
  set_loader(previous);
}

}  // namespace
}  // namespace qrv
