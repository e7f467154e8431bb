/*
 * Sets up and inspects a test machine: a temporary directory named in the machine environment
 * variable, a provisioned hardware description and driver registration, the kernel driver's
 * request log read through its test control, capture channels opened through the multimedia layer,
 * and child processes that rerun the test program with a role chosen by environment variables.
 * Provisioning goes through the provision library when VC_HAVE_PROVISION is defined; otherwise it
 * writes the hardware file and the registry value itself. Everything after CreateFreshMachine
 * works on the machine that the environment variable names, so children started later inherit the
 * same machine.
 */
#include "support/machine_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/machine.h"
#include "win/windows.h"
#ifdef VC_HAVE_PROVISION
#include "provision/provision.h"
#endif

namespace vctest {

std::filesystem::path CreateFreshMachine() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed and then returned as the path.
    std::string templ = (std::filesystem::temp_directory_path() / "vidcap-machine-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a machine directory");
    // Overwrites any machine already named in the environment, so later platform calls and spawned
    // children all use this directory.
    setenv(platform::kMachineEnvironmentVariable, templ.c_str(), 1);
    return templ;
}

void RemoveMachine(const std::filesystem::path& dir) {
    // With VIDCAP_KEEP_MACHINE set the directory is left for inspection.
    if (std::getenv("VIDCAP_KEEP_MACHINE")) return;
    // The error_code overload keeps a failed removal from throwing; the failure is dropped.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::filesystem::path DriverLibraryPath() { return VC_DRIVER_LIBRARY; }

std::filesystem::path KernelDriverModulePath() {
#ifdef VC_KERNEL_DRIVER_MODULE
    return VC_KERNEL_DRIVER_MODULE;
#else
    return {};
#endif
}

void ProvisionTestMachine(const ProvisionOptions& options) {
#ifdef VC_HAVE_PROVISION
    provision::Options p;
    p.hardware = options.hardware;
    p.kernelModule = KernelDriverModulePath();
    p.driverLibrary = DriverLibraryPath();
    // The service is installed only when a kernel module was built, so the option alone cannot ask
    // for a module whose path is empty.
    p.installService = options.installKernelDriver && !p.kernelModule.empty();
    p.registerDriver = options.registerDriver;
    std::string error;
    if (!provision::ProvisionMachine(p, &error)) throw std::runtime_error("provisioning failed: " + error);
#else
    hw::SaveHardwareDescription(hw::HardwareDescriptionFile(), options.hardware);
    if (options.registerDriver) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, DRIVERS32_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot register the driver");
        // The REG_SZ size counts the terminating zero in bytes: a path of 10 characters is stored
        // as 22 bytes.
        const std::u16string path = platform::FromUtf8(DriverLibraryPath().string());
        RegSetValueExW(key, u"msvideo", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
    }
#endif
}

// Boots the machine on every call before looking up the module's exported test-control function; a
// module without the symbol gives null.
const ZELCAP_TEST_CONTROL* KernelControl() {
    platform::BootMachine();
    auto proc = reinterpret_cast<ZELCAP_TEST_CONTROL_PROC>(
        platform::KernelModuleSymbol(u"zelcap", ZELCAP_TEST_CONTROL_SYMBOL));
    return proc ? proc() : nullptr;
}

// Reads the log entry by entry until LogCount or the first entry that GetLogEntry refuses,
// whichever comes first.
std::vector<LoggedRequest> KernelLog() {
    std::vector<LoggedRequest> log;
    const ZELCAP_TEST_CONTROL* control = KernelControl();
    if (!control) return log;
    const uint32_t count = control->LogCount();
    for (uint32_t i = 0; i < count; ++i) {
        ZELCAP_LOG_ENTRY entry{};
        // Each entry's input is read into a 4096-byte buffer and then cut to the reported length,
        // so longer inputs keep only their first 4096 bytes.
        std::vector<uint8_t> input(4096);
        if (!control->GetLogEntry(i, &entry, input.data(), static_cast<uint32_t>(input.size()))) break;
        input.resize(std::min<size_t>(entry.inputLength, input.size()));
        log.push_back({entry.code, std::move(input)});
    }
    return log;
}

std::vector<uint32_t> KernelLogCodes() {
    std::vector<uint32_t> codes;
    for (const auto& r : KernelLog()) codes.push_back(r.code);
    return codes;
}

std::string KernelRequestName(uint32_t code) {
    static const std::map<uint32_t, std::string> names = {
        {ZELCAP_IOCTL_CONFIG_FORMAT, "FORMAT"},        {ZELCAP_IOCTL_CONFIG_SOURCE, "SOURCE"},
        {ZELCAP_IOCTL_CONFIG_DISPLAY, "DISPLAY"},      {ZELCAP_IOCTL_SET_ALLOC_MEM, "ALLOC_MEM"},
        {ZELCAP_IOCTL_CAPTURE_ON, "CAPTURE_ON"},       {ZELCAP_IOCTL_CAPTURE_OFF, "CAPTURE_OFF"},
        {ZELCAP_IOCTL_OVERLAY_ON, "OVERLAY_ON"},       {ZELCAP_IOCTL_OVERLAY_OFF, "OVERLAY_OFF"},
        {ZELCAP_IOCTL_STREAM_INIT, "INIT"},            {ZELCAP_IOCTL_STREAM_FINI, "FINI"},
        {ZELCAP_IOCTL_STREAM_START, "START"},          {ZELCAP_IOCTL_STREAM_STOP, "STOP"},
        {ZELCAP_IOCTL_STREAM_RESET, "RESET"},          {ZELCAP_IOCTL_WAIT_ERROR, "WAIT_ERROR"},
        {ZELCAP_IOCTL_ADD_BUFFER, "ADD_BUFFER"},       {ZELCAP_IOCTL_GET_POSITION, "GET_POSITION"},
        {ZELCAP_IOCTL_CAP_TO_SYSBUF, "CAP_TO_SYSBUF"}, {ZELCAP_IOCTL_PARTIAL_CAPTURE, "PARTIAL"},
        {ZELCAP_IOCTL_RELEASE_SYSBUF, "RELEASE"}};
    auto it = names.find(code);
    // Codes without a name come back as their decimal value, so sequences with unknown requests
    // still compare.
    return it != names.end() ? it->second : std::to_string(code);
}

std::vector<std::string> KernelLogNames() {
    std::vector<std::string> names;
    for (uint32_t code : KernelLogCodes()) names.push_back(KernelRequestName(code));
    return names;
}

HDRVR OpenChannel(DWORD flags, DWORD* error) {
    VIDEO_OPEN_PARMS parms{};
    parms.dwSize = sizeof parms;
    parms.fccType = mmioFOURCC('v', 'c', 'a', 'p');
    parms.dwVersion = VIDEOAPIVERSION;
    parms.dwFlags = flags;
    HDRVR h = OpenDriver(u"msvideo", nullptr, reinterpret_cast<LPARAM>(&parms));
    // The open record's error field is copied out whether or not the open succeeded.
    if (error) *error = parms.dwError;
    return h;
}

namespace {

constexpr const char* kChildRoleVariable = "VCTEST_CHILD_ROLE";
constexpr const char* kChildArgumentVariable = "VCTEST_CHILD_ARGUMENT";

// A function-local static, so ChildRole objects built during static initialization in any
// translation unit find the map already constructed.
std::map<std::string, ChildRoleFunction>& ChildRoles() {
    static std::map<std::string, ChildRoleFunction> roles;
    return roles;
}

}  // namespace

ChildRole::ChildRole(const char* name, ChildRoleFunction function) { ChildRoles()[name] = function; }

int StartChild(const std::string& role, const std::string& argument, bool standardUser) {
    std::vector<std::string> environment;
    // Copies the parent's environment minus the role, argument and user-kind variables, so
    // inherited values cannot duplicate or override the ones added below.
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        if (entry.rfind(kChildRoleVariable, 0) == 0 || entry.rfind(kChildArgumentVariable, 0) == 0 ||
            entry.rfind(platform::kUserKindEnvironmentVariable, 0) == 0)
            continue;
        environment.push_back(entry);
    }
    environment.push_back(std::string(kChildRoleVariable) + "=" + role);
    environment.push_back(std::string(kChildArgumentVariable) + "=" + argument);
    environment.push_back(std::string(platform::kUserKindEnvironmentVariable) +
                          (standardUser ? "=standard" : "=administrator"));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // /proc/self/exe starts this same test program again; RunChildRole in its main then picks the
    // role from the environment.
    std::string program = "/proc/self/exe";
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        throw std::runtime_error("cannot start a child process");
    return pid;
}

int WaitChild(int pid) {
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure answers -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RunChildRole(int* exitCode) {
    const char* role = std::getenv(kChildRoleVariable);
    if (!role) return false;
    const char* argument = std::getenv(kChildArgumentVariable);
    // A role name that was never registered makes the child's result 100; a missing argument
    // variable is passed as an empty string.
    auto it = ChildRoles().find(role);
    *exitCode = it == ChildRoles().end() ? 100 : it->second(argument ? argument : "");
    return true;
}

}  // namespace vctest
