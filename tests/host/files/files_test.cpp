// Output files on every platform, and on Windows what only Windows has:
// reserved device names, names that differ only in case, the console's
// Ctrl-Break, and paths in UTF-16 beyond 260 characters. The cases that need
// POSIX (FIFOs, descriptors named by path, signals, modes) are in
// tests/host/io/output_file_test.cpp.
//
// The program is also its own child (--child ...), for the cases that need
// a process started from a folder with a non-ASCII name, or one that
// Ctrl-Break ends.
#include "run_program.h"

#include <common/wide_path.h>
#include <files/output_file.h>
#include <plugin/plugin_library.h>
#include <process/child_process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <shellapi.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using torvu::host::native_path;
using torvu::host::OutputFile;
using torvu::host::OutputFileError;
using torvu::host::OutputPolicy;
using torvu::host::SameFileError;
using zqhost_test::ScratchDir;

#if defined(_WIN32)
constexpr char sep = '\\';
#else
constexpr char sep = '/';
#endif

// Files by UTF-8 paths, through the same wide paths the host uses, so that
// the test sees what is there whatever the name.
std::string slurp(const std::string &path) {
    std::ifstream in(native_path(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void put(const std::string &path, const std::string &text) { std::ofstream(native_path(path), std::ios::binary) << text; }
bool exists(const std::string &path) {
#if defined(_WIN32)
    return GetFileAttributesW(torvu::host::wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    std::error_code ec;
    return fs::exists(native_path(path), ec);
#endif
}
// (std::filesystem on Windows lists nothing beyond 260 characters, even
// in the long form: FindFirstFileW does.)
std::vector<std::string> names_in(const std::string &folder) {
    std::vector<std::string> out;
#if defined(_WIN32)
    WIN32_FIND_DATAW e{};
    HANDLE h = FindFirstFileW((torvu::host::wide_path(folder) + L"\\*").c_str(), &e);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << folder;
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        const std::wstring name = e.cFileName;
        if (name != L"." && name != L"..") out.push_back(torvu::host::wide_to_utf8(name));
    } while (FindNextFileW(h, &e));
    FindClose(h);
    std::sort(out.begin(), out.end());
    return out;
#endif
    for (const auto &e : fs::directory_iterator(native_path(folder))) {
        const auto u8 = e.path().filename().u8string();
        out.emplace_back(u8.begin(), u8.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}
std::string root_of(const ScratchDir &d) {
    const auto u8 = d.path().u8string();
    return std::string(u8.begin(), u8.end());
}

// A scratch folder that is also removed when it holds paths beyond 260
// characters (which std::filesystem on Windows reaches only in the long
// form).
#if defined(_WIN32)
void remove_tree(const std::wstring &w) {
    WIN32_FIND_DATAW e{};
    HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &e);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = e.cFileName;
            if (name == L"." || name == L"..") continue;
            if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(w + L"\\" + name);
            else DeleteFileW((w + L"\\" + name).c_str());
        } while (FindNextFileW(h, &e));
        FindClose(h);
    }
    RemoveDirectoryW(w.c_str());
}
#endif
class LongScratch : public ScratchDir {
public:
    ~LongScratch() {
#if defined(_WIN32)
        remove_tree(torvu::host::wide_path(root_of(*this)));
#endif
    }
};

// A folder with a non-ASCII name below `root`, and below it folders enough
// for a path longer than 260 characters (made one by one).
const std::string non_ascii = "Kl\xc3\xa4nge-\xe9\x9f\xb3";  // "Klänge-音"
std::string long_folder(const std::string &root) {
    std::string p = root + sep + non_ascii;
    fs::create_directory(native_path(p));
    for (int i = 0; i < 5; ++i) {
        p += sep + std::string(60, char('a' + i)) + "-" + non_ascii;
        fs::create_directory(native_path(p));
    }
    return p;
}

// ------------------------------------------------- device names (portable)

struct DeviceNameCase {
    const char *path;
    const char *device;  // "" for none
};

TEST(WindowsDeviceName, ReservedNamesInAnyCaseFolderOrExtension) {
    const DeviceNameCase cases[] = {
        {"NUL", "NUL"},           {"nul", "NUL"},           {"NUL.wav", "NUL"},
        {"C:\\dir\\nul", "NUL"},  {"dir/Nul.x.y", "NUL"},   {"\\\\.\\NUL", "NUL"},
        {"nul ", "NUL"},          {"C:nul", "NUL"},         {"CON", "CON"},
        {"conout$", "CONOUT$"},   {"CONIN$", "CONIN$"},     {"com1", "COM1"},
        {"COM9.txt", "COM9"},     {"lpt3", "LPT3"},         {"AUX", "AUX"},
        {"prn.wav", "PRN"},       {"\\\\.\\pipe\\x", "pipe\\x"},
        {"null", ""},             {"nul1", ""},             {"COM0", ""},
        {"COM10", ""},            {"console", ""},          {"a.nul", ""},
        {"nul\\a.wav", ""},       {"LPT", ""},              {"", ""},
        {"\\\\?\\C:\\a", ""},     {"my nul.wav", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(torvu::host::windows_device_name(c.path), c.device) << c.path;
}

#if defined(_WIN32)
TEST(WidePath, LongFormAbsoluteUncAndDevicesAsTheyAre) {
    using torvu::host::wide_path;
    wchar_t cwd[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    ASSERT_GT(n, 2u);
    std::wstring here(cwd, n);
    if (here.back() != L'\\') here += L'\\';
    EXPECT_EQ(wide_path("C:/a/./b/../c.wav"), L"\\\\?\\C:\\a\\c.wav");
    EXPECT_EQ(wide_path("x.wav"), L"\\\\?\\" + here + L"x.wav");
    EXPECT_EQ(wide_path("\\\\server\\share\\a.wav"), L"\\\\?\\UNC\\server\\share\\a.wav");
    EXPECT_EQ(wide_path("\\\\?\\C:\\a/b"), L"\\\\?\\C:\\a/b");
    EXPECT_EQ(wide_path("\\\\.\\NUL"), L"\\\\.\\NUL");
    EXPECT_EQ(wide_path("C:\\dir\\nul"), L"C:\\dir\\nul");
    EXPECT_EQ(wide_path("C:\\" + non_ascii), L"\\\\?\\C:\\Kl\u00e4nge-\u97f3");
    EXPECT_THROW(wide_path("bad\xc3(.wav"), torvu::host::WideTextError);
    EXPECT_THROW(wide_path("\xed\xa0\x80.wav"), torvu::host::WideTextError);  // a surrogate in UTF-8
    EXPECT_EQ(torvu::host::shown_path(L"\\\\?\\UNC\\s\\x"), "\\\\s\\x");
    EXPECT_EQ(torvu::host::wide_to_utf8(torvu::host::utf8_to_wide(non_ascii)), non_ascii);
}
#endif

// ------------------------------------------------ replace (portable)

std::vector<std::string> partials_in(const std::string &folder) {
    std::vector<std::string> out;
    for (const auto &n : names_in(folder))
        if (n.find(".zqhost-partial-") != std::string::npos) out.push_back(n);
    return out;
}

// An existing file is replaced only by finish(), and abort() or the
// destructor leave it and nothing else; in an ordinary folder, in one with a
// non-ASCII name, and beyond 260 characters.
TEST(OutputFileReplace, AppearsWholeAtFinishAndLeavesNothingBehind) {
    LongScratch d;
    const std::string root = root_of(d);
    const std::string deep = long_folder(root);
    ASSERT_GT(deep.size(), 300u);
    for (const std::string &folder : {root, root + sep + non_ascii, deep}) {
        SCOPED_TRACE(folder);
        const std::string target = folder + sep + non_ascii + ".wav";
        put(target, "old");
        {
            OutputFile f(target);
            EXPECT_EQ(f.kind(), OutputFile::Kind::replace);
            f.write("new bytes", 9);
            EXPECT_EQ(slurp(target), "old");
            ASSERT_EQ(partials_in(folder).size(), 1u);
            EXPECT_TRUE(exists(f.temp_path())) << f.temp_path();
            f.finish();
            EXPECT_TRUE(f.temp_path().empty());
        }
        EXPECT_EQ(slurp(target), "new bytes");
        EXPECT_TRUE(partials_in(folder).empty());
        {
            OutputFile f(target);
            f.write("half", 4);
            f.abort();
        }
        {
            OutputFile f(target);
            f.write("dropped", 7);
        }
        EXPECT_EQ(slurp(target), "new bytes");
        EXPECT_TRUE(partials_in(folder).empty());
        const std::string fresh = folder + sep + "fresh.wav";
        {
            OutputFile f(fresh);
            f.write("x", 1);
        }
        EXPECT_FALSE(exists(fresh));
        {
            OutputFile f(fresh, OutputPolicy::inside(folder));
            f.write("y", 1);
            f.finish();
        }
        EXPECT_EQ(slurp(fresh), "y");
        EXPECT_TRUE(partials_in(folder).empty());
    }
}

// ------------------------------------------ outputs inside a folder

TEST(OutputFileInside, RefusesWhatLeavesTheFolderOrIsNotAPlainName) {
    ScratchDir d;
    const std::string root = root_of(d);
    fs::create_directory(native_path(root + sep + "out"));
    fs::create_directory(native_path(root + sep + "out" + sep + "sub"));
    const std::string out = root + sep + "out";
    struct Case {
        std::string path;
        const char *message;
    };
    std::vector<Case> cases = {
        {out + sep + ".." + sep + "x.wav", "not inside"},
        {out + sep + "sub" + sep + ".." + sep + "x.wav", "not inside"},
        {root + sep + "x.wav", "not inside"},
        {out + sep + sep + "x.wav", "not inside"},
        {out + sep + "." + sep + "x.wav", "not inside"},
        {out + sep + "sub", "not a regular file"},
    };
#if defined(_WIN32)
    const std::vector<Case> windows = {
        {out + "\\NUL", "device"},
        {out + "\\nul.wav", "device"},
        {out + "\\sub\\COM1.wav", "device"},
        {out + "\\con", "device"},
        {out + "\\CONOUT$", "device"},
        {out + "\\a.wav:stream", "not inside"},
        {out + "\\a.wav.", "not inside"},
        {out + "\\a.wav ", "not inside"},
        {out + "/../x.wav", "not inside"},
    };
    cases.insert(cases.end(), windows.begin(), windows.end());
#endif
    for (const auto &c : cases) {
        try {
            OutputFile f(c.path, OutputPolicy::inside(out));
            ADD_FAILURE() << c.path << " was opened as " << f.target();
        } catch (const OutputFileError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.path << ": " << e.what();
        }
    }
    EXPECT_EQ(names_in(out), std::vector<std::string>{"sub"});
    EXPECT_EQ(names_in(root), std::vector<std::string>{"out"});
}

// ------------------------------------------------------- same files

TEST(SameFiles, ByDifferentSpellingsAndHardLinks) {
    ScratchDir d;
    const std::string root = root_of(d);
    const std::string in = root + sep + "a.wav";
    put(in, "input");
    fs::create_directory(native_path(root + sep + "sub"));
    fs::create_hard_link(native_path(in), native_path(root + sep + "hard.wav"));
    const std::vector<std::string> same = {
        in,
        root + sep + "." + sep + "a.wav",
        root + sep + "sub" + sep + ".." + sep + "a.wav",
        root + sep + "hard.wav",
#if defined(_WIN32)
        root + "\\A.WAV",
        root + "/./A.wav",
        "\\\\?\\" + root + "\\a.wav",
#endif
    };
    for (const auto &out : same)
        EXPECT_THROW(torvu::host::refuse_same_files({{"--input", in}}, {{"-o", out}}), SameFileError) << out;
    // Two new files that are one name.
    const std::string fresh = root + sep + "new.wav";
    std::vector<std::string> fresh_same = {root + sep + "." + sep + "new.wav"};
#if defined(_WIN32)
    fresh_same.push_back(root + "\\NEW.WAV");
#endif
    for (const auto &other : fresh_same)
        EXPECT_THROW(torvu::host::refuse_same_files({}, {{"-o", fresh}, {"--png", other}}), SameFileError) << other;
    // What is not the same file.
    EXPECT_NO_THROW(torvu::host::refuse_same_files({{"--input", in}}, {{"-o", root + sep + "b.wav"}}));
    EXPECT_NO_THROW(torvu::host::refuse_same_files({}, {{"-o", fresh}, {"--png", root + sep + "new.png"}}));
#if defined(_WIN32)
    EXPECT_NO_THROW(torvu::host::refuse_same_files({{"--input", "NUL"}}, {{"-o", "NUL"}, {"--png", "nul.png"}}));
#else
    EXPECT_NO_THROW(torvu::host::refuse_same_files({{"--input", "/dev/null"}}, {{"-o", "/dev/null"}}));
#endif
}

// -------------------------------------------- plugins and children

TEST(NonAsciiAndLongPaths, PluginLoadsFromThere) {
    LongScratch d;
    const std::string root = root_of(d);
    for (const std::string &folder : {root + sep + non_ascii, long_folder(root)}) {
        SCOPED_TRACE(folder);
        fs::create_directories(native_path(folder));
        const std::string lib = folder + sep + "plugin-" + non_ascii + fs::path(TORVU_OSC_VOICE_1B_PATH).extension().string();
        fs::copy_file(native_path(TORVU_OSC_VOICE_1B_PATH), native_path(lib));
        const auto library = torvu::host::Library::open(lib);
        EXPECT_NE(library->symbol("zq_plugin_init"), nullptr);
        EXPECT_FALSE(library->exported_names().empty());
    }
}

TEST(NonAsciiAndLongPaths, ZqhostTakesTheArgumentIntact) {
    ScratchDir d;
    const std::string folder = root_of(d) + sep + non_ascii;
    fs::create_directory(native_path(folder));
    const std::string lib = folder + sep + "plugin" + fs::path(TORVU_OSC_VOICE_1B_PATH).extension().string();
    fs::copy_file(native_path(TORVU_OSC_VOICE_1B_PATH), native_path(lib));
    const auto r = zqhost_test::run_program(ZQHOST_PATH, {"info", lib});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("library:           " + lib), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("osc_voice_1b"), std::string::npos) << r.out;
}

// The arguments as this program got them, in UTF-8.
std::vector<std::string> own_arguments(int argc, char **argv) {
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(torvu::host::wide_to_utf8(w[i]));
    LocalFree(w);
    return out;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

std::string working_folder() {
#if defined(_WIN32)
    wchar_t buf[32768];
    const DWORD n = GetCurrentDirectoryW(32768, buf);
    return torvu::host::shown_path(std::wstring(buf, n));
#else
    return fs::current_path().string();
#endif
}

std::vector<std::string> child_says(const std::vector<std::string> &argv, const std::string &folder) {
    torvu::host::ChildProcess child(argv, torvu::host::ChildInput::empty, folder);
    std::vector<std::string> lines;
    std::string line;
    while (child.read_line(line, 30) == torvu::host::ChildProcess::Read::line) lines.push_back(line);
    const auto end = child.wait();
    EXPECT_EQ(end.code, 0u) << torvu::host::exit_name(end);
    return lines;
}

// A copy of this program in a folder with a non-ASCII name, started there
// with arguments that need quoting: it runs, knows where it is, its working
// folder is the one given, and the arguments arrive as they were; given a
// path beyond 260 characters, it writes the file there. (A program itself
// cannot be started from a path that long on Windows: CreateProcessW
// takes at most 260 characters for the program and its working folder.)
TEST(NonAsciiAndLongPaths, ChildStartsFromThere) {
    LongScratch d;
    const std::string folder = root_of(d) + sep + non_ascii;
    const std::string deep = long_folder(root_of(d));
    const std::string self = torvu::host::current_executable();
    const std::string copy = folder + sep + "child-" + non_ascii + fs::path(self).extension().string();
    fs::copy_file(native_path(self), native_path(copy));
    const std::vector<std::string> args = {non_ascii, "a \"quoted\" word", "back\\slash\\", "", "\\\"\\", deep};
    std::vector<std::string> argv = {copy, "--child", "echo"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto lines = child_says(argv, folder);
    ASSERT_EQ(lines.size(), args.size() + 2);
    EXPECT_EQ(lines[0], folder);
    EXPECT_EQ(lines[1], copy);
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[i + 2], "[" + args[i] + "]");
    const std::string made = deep + sep + "from-child.txt";
    EXPECT_EQ(child_says({copy, "--child", "write", made, non_ascii}, folder), std::vector<std::string>{});
    EXPECT_EQ(slurp(made), non_ascii);
}

#if defined(_WIN32)

// ------------------------------------------------ Windows devices

TEST(WindowsDevices, NulInEverySpellingIsTheNullDevice) {
    ScratchDir d;
    const std::string root = root_of(d);
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    SetCurrentDirectoryW(torvu::host::wide_path(root).c_str());
    for (const std::string &path : {std::string("NUL"), std::string("nul"), std::string("NUL.wav"), root + "\\nul",
                                    root + "\\Nul.wav", std::string("\\\\.\\NUL"), std::string("./nul")}) {
        SCOPED_TRACE(path);
        OutputFile f(path);
        EXPECT_EQ(f.kind(), OutputFile::Kind::direct);
        EXPECT_TRUE(f.temp_path().empty());
        std::vector<char> bytes(1 << 17, 'z');
        f.write(bytes.data(), bytes.size());
        EXPECT_EQ(_lseeki64(f.fd(), 0, SEEK_SET), 0);  // a WAV header is written last
        f.write("RIFF", 4);
        f.finish();
        f.withdraw();
    }
    SetCurrentDirectoryW(cwd);
    EXPECT_TRUE(names_in(root).empty());
    // Devices never clash, and are never withdrawn: NUL is still there.
    OutputFile again("NUL");
    again.finish();
}

// The other devices open for writing where they can (kind direct) or are
// refused saying that they are devices; never is a file made in their
// place. With OutputPolicy::inside every device name is refused.
TEST(WindowsDevices, ConsoleAndPortsInPlaceOrRefused) {
    ScratchDir d;
    const std::string root = root_of(d);
    for (const char *name : {"CON", "CONOUT$", "COM1", "com9.wav", "LPT1", "AUX", "PRN"}) {
        const std::string path = root + "\\" + name;
        try {
            OutputFile f(path);
            EXPECT_EQ(f.kind(), OutputFile::Kind::direct) << name;
            EXPECT_TRUE(f.temp_path().empty()) << name;
            f.abort();
        } catch (const OutputFileError &e) {
            EXPECT_NE(std::string(e.what()).find("is a device"), std::string::npos) << e.what();
        }
        EXPECT_THROW(OutputFile(path, OutputPolicy::inside(root)), OutputFileError) << name;
    }
    EXPECT_TRUE(names_in(root).empty());
}

// ------------------------------------------------------- Ctrl-Break

// Started with its standard output on a pipe that the test reads.
struct HeldChild {
    PROCESS_INFORMATION pi{};
    HANDLE out = nullptr;
    std::string first_line() const {
        std::string said;
        char c;
        DWORD got = 0;
        while (ReadFile(out, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            if (c != '\r') said += c;
        return said;
    }
    ~HeldChild() {
        if (pi.hProcess) {
            TerminateProcess(pi.hProcess, 9);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        if (out) CloseHandle(out);
    }
};

void start_held(HeldChild &c, const std::string &target, DWORD flags) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE wr = nullptr;
    ASSERT_TRUE(CreatePipe(&c.out, &wr, &sa, 0));
    SetHandleInformation(c.out, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const std::string self = torvu::host::current_executable();
    std::wstring cmd = torvu::host::utf8_to_wide(torvu::host::windows_command_line({self, "--child", "hold", target}));
    const BOOL ok = CreateProcessW(torvu::host::wide_path(self).c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                                   nullptr, nullptr, &si, &c.pi);
    const DWORD error = GetLastError();
    CloseHandle(wr);
    ASSERT_TRUE(ok) << error;
}

// A child opens an output, says its temporary file and waits; it gets a
// console event. The temporary file is gone, nothing else is left, and the
// child ended as Windows ends a process on Ctrl-C.
//
// Ctrl-Break goes as a user's would where this process has a console: to a
// child of CREATE_NEW_PROCESS_GROUP by GenerateConsoleCtrlEvent. Under
// ctest, wine (8.0) gives a process no console (AllocConsole fails), and
// GenerateConsoleCtrlEvent fails even for one made with CREATE_NEW_CONSOLE
// and attached to; there, and for the other events, the event is delivered
// the way the console itself delivers it: a thread in the child at
// CtrlRoutine, which runs the handlers. (Wine runs none for a child of
// CREATE_NEW_PROCESS_GROUP that way, so such a child is started without.)
TEST(WindowsConsole, EventsRemoveTheTemporaryFile) {
    ScratchDir d;
    const std::string folder = root_of(d) + "\\" + non_ascii;
    fs::create_directory(native_path(folder));
    const bool console = GetConsoleWindow() != nullptr || AllocConsole();
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (!routine)
        routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
            reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    ASSERT_TRUE(console || routine);
    const struct {
        const char *label;
        DWORD event;
    } cases[] = {{"Ctrl-Break", CTRL_BREAK_EVENT}, {"Ctrl-C", CTRL_C_EVENT}, {"console closed", CTRL_CLOSE_EVENT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const bool by_console = console && c.event == CTRL_BREAK_EVENT;
        HeldChild child;
        start_held(child, folder + "\\out.wav", by_console ? CREATE_NEW_PROCESS_GROUP : 0);
        if (!child.pi.hProcess) continue;
        const std::string said = child.first_line();
        ASSERT_EQ(said.rfind("temp ", 0), 0u) << said;
        const std::string temp = said.substr(5);
        EXPECT_TRUE(exists(temp)) << temp << " " << GetLastError() << " " << names_in(folder).size();
        if (by_console) {
            EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.pi.dwProcessId)) << GetLastError();
        } else {
            HANDLE t = CreateRemoteThread(child.pi.hProcess, nullptr, 0, routine,
                                          reinterpret_cast<void *>(uintptr_t(c.event)), 0, nullptr);
            ASSERT_NE(t, nullptr) << GetLastError();
            CloseHandle(t);
        }
        const DWORD waited = WaitForSingleObject(child.pi.hProcess, 30000);
        DWORD code = 0;
        GetExitCodeProcess(child.pi.hProcess, &code);
        EXPECT_EQ(waited, WAIT_OBJECT_0);
        EXPECT_EQ(code, 0xC000013Au);
        EXPECT_FALSE(exists(temp));
        EXPECT_TRUE(names_in(folder).empty());
    }
}

#endif

// The child's parts: "echo ARG..." prints its working folder, its own path
// and each argument in brackets; "write PATH TEXT" writes TEXT to PATH;
// "hold PATH" opens an output at PATH, says its
// temporary file, and waits to be ended.
int child_main(const std::vector<std::string> &args) {
    if (args.size() >= 3 && args[2] == "echo") {
        std::printf("%s\n", working_folder().c_str());
#if defined(_WIN32)
        std::printf("%s\n", torvu::host::shown_path(torvu::host::utf8_to_wide(torvu::host::current_executable())).c_str());
#else
        std::printf("%s\n", torvu::host::current_executable().c_str());
#endif
        for (size_t i = 3; i < args.size(); ++i) std::printf("[%s]\n", args[i].c_str());
        return 0;
    }
    if (args.size() == 5 && args[2] == "write") {
        OutputFile f(args[3]);
        f.write(args[4].data(), args[4].size());
        f.finish();
        return 0;
    }
    if (args.size() == 4 && args[2] == "hold") {
        OutputFile f(args[3]);
        f.write("partial", 7);
        std::printf("temp %s\n", f.temp_path().c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 3;  // never interrupted
    }
    return 64;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return child_main(own_arguments(argc, argv));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
