// Stack traces: return addresses from the unwinder, frames from elfutils'
// libdwfl, one session per trace that needs an address not yet cached, with
// the library loaded for that session only.
#include "pkg/log/stacktrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <malloc.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orv::log::detail {
namespace {

// Frames kept from the call site outward; deeper calls are cut off.
constexpr size_t kMaxFrames = 64;
// Frames of the logging layer above the call site; past these the call site
// is taken as lost.
constexpr size_t kMaxLayerFrames = 16;
static_assert(kMaxFrames < kCachedAddresses, "one trace's addresses must fit in the cache together");

// The logging layer's source files and classes. Their frames come first when
// the compiler did not inline the header's forwarding functions; both are
// checked, since an out-of-line copy of a header function may have a name but
// no source position.
constexpr std::string_view kLayerFiles[] = {"pkg/log/named.cpp", "pkg/log/logger.hpp", "pkg/log/stacktrace.cpp"};
constexpr std::string_view kLayerClasses[] = {"orv::log::Logger::", "orv::log::StructuredLogger::", "orv::log::Root::"};

bool inLoggingLayer(const Frame& frame) {
  const std::string_view file = frame.file;
  for (std::string_view own : kLayerFiles) {
    if (file.ends_with(own) && (file.size() == own.size() || file[file.size() - own.size() - 1] == '/')) {
      return true;
    }
  }
  // Only the qualified name counts, not the parameter list.
  const std::string_view function = frame.function;
  const std::string_view qualified = function.substr(0, function.find('('));
  for (std::string_view own : kLayerClasses) {
    if (qualified.find(own) != std::string_view::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Capture: return addresses only, no allocation.

struct Captured {
  const void* callSite = nullptr;
  size_t layerFrames = 0;
  bool atCallSite = false;
  size_t count = 0;
  std::array<uintptr_t, kMaxFrames> pcs;
};

_Unwind_Reason_Code collect(_Unwind_Context* context, void* arg) {
  Captured& c = *static_cast<Captured*>(arg);
  int signalFrame = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(context, &signalFrame);
  if (ip == 0) return _URC_END_OF_STACK;
  if (!c.atCallSite) {
    c.atCallSite = ip == reinterpret_cast<uintptr_t>(c.callSite);
    if (!c.atCallSite) return ++c.layerFrames < kMaxLayerFrames ? _URC_NO_REASON : _URC_END_OF_STACK;
  }
  // A return address belongs to the instruction after the call; one byte
  // back is still the call, and so its line. A signal frame's address is the
  // interrupted instruction itself.
  c.pcs[c.count++] = signalFrame ? ip : ip - 1;
  return c.count < c.pcs.size() ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// ---------------------------------------------------------------------------
// Symbolisation.

// The functions of elfutils' libdw (and the libelf under it) that traces use.
// clang-format off
#define ORV_LIBDW_FUNCTIONS(X)                                                                              \
  X(dwfl_begin) X(dwfl_end) X(dwfl_linux_proc_maps_report) X(dwfl_linux_proc_find_elf) X(dwfl_report_end) \
  X(dwfl_addrmodule) X(dwfl_module_info) X(dwfl_module_build_id) X(dwfl_module_addrname)                 \
  X(dwfl_module_addrdie) X(dwfl_module_getsrc) X(dwfl_lineinfo) X(dwarf_getscopes) X(dwarf_getscopes_die) \
  X(dwarf_getsrcfiles) X(dwarf_filesrc) X(dwarf_tag) X(dwarf_attr) X(dwarf_attr_integrate)                 \
  X(dwarf_formstring) X(dwarf_formudata) X(dwarf_diename) X(dwelf_elf_gnu_build_id) X(elf_begin) X(elf_end)
// clang-format on

// Where the build found libdw. It is loaded by this path, never by its bare
// name: a library of that name planted later in a directory of
// LD_LIBRARY_PATH (where an empty element is the working directory) would
// otherwise be loaded in its place.
constexpr const char* kLibdwPath = ORV_LIBDW_PATH;

// Loads libdw once while the process starts and keeps the libraries it
// needs, unloading libdw itself: loading it again for a trace then finds
// them loaded and searches LD_LIBRARY_PATH for none. False when libdw was
// missing at start; traces then hold the caller's frame alone until a
// restart.
bool holdLibdwNeeds() {
  void* const dw = ::dlopen(kLibdwPath, RTLD_LAZY | RTLD_LOCAL);
  if (dw == nullptr) return false;
  // The objects after libdw's in the process's list are the ones this load
  // added: its needs that were not loaded yet.
  link_map* map = nullptr;
  if (::dlinfo(dw, RTLD_DI_LINKMAP, &map) == 0) {
    for (const link_map* need = map->l_next; need != nullptr; need = need->l_next) {
      (void)::dlopen(need->l_name, RTLD_LAZY | RTLD_LOCAL);  // held for the process's life
    }
  }
  ::dlclose(dw);
  return true;
}

const bool libdwHeld = holdLibdwNeeds();

// libdw loaded for one session and unloaded after it: its code and data
// would otherwise stay resident for the process's life. Without the library
// (or one of its functions) it is false, and traces hold the caller's frame
// alone.
class Libdw {
 public:
  Libdw() : handle_(libdwHeld ? ::dlopen(kLibdwPath, RTLD_NOW | RTLD_LOCAL) : nullptr) {
    if (handle_ == nullptr) return;
#define ORV_BIND(name) name = reinterpret_cast<decltype(&::name)>(::dlsym(handle_, #name));
    ORV_LIBDW_FUNCTIONS(ORV_BIND)
#undef ORV_BIND
#define ORV_BOUND(name) &&name != nullptr
    bound_ = true ORV_LIBDW_FUNCTIONS(ORV_BOUND);
#undef ORV_BOUND
  }
  ~Libdw() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  Libdw(const Libdw&) = delete;
  Libdw& operator=(const Libdw&) = delete;

  explicit operator bool() const { return bound_; }

#define ORV_DECLARE(name) decltype(&::name) name = nullptr;
  ORV_LIBDW_FUNCTIONS(ORV_DECLARE)
#undef ORV_DECLARE

 private:
  void* const handle_;
  bool bound_ = false;
};
#undef ORV_LIBDW_FUNCTIONS

// A mangled C++ name demangled; any other name as it is.
std::string demangled(const char* name) {
  if (!std::string_view(name).starts_with("_Z")) return name;
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The program's own module holds this code.
bool isProgram(const Libdw& dw, Dwfl_Module* module) {
  Dwarf_Addr start = 0, end = 0;
  dw.dwfl_module_info(module, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
  const auto self = reinterpret_cast<Dwarf_Addr>(&stackTrace);
  return start <= self && self < end;
}

// The file at `path` opened, if it is an ELF file with build id `id`.
int openWithBuildId(const Libdw& dw, const std::string& path, std::span<const unsigned char> id) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  bool same = false;
  if (Elf* elf = dw.elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
    const void* bits = nullptr;
    const ssize_t length = dw.dwelf_elf_gnu_build_id(elf, &bits);
    same = length == static_cast<ssize_t>(id.size()) && std::memcmp(bits, id.data(), id.size()) == 0;
    dw.elf_end(elf);
  }
  if (!same) ::close(fd);
  return same ? fd : -1;
}

// The library of the session that is open; sessions run one at a time, under
// `mu`. libdwfl's callbacks have no argument of their own to carry it.
const Libdw* sessionLibdw = nullptr;

// libdwfl's find_debuginfo callback for the program's separate debug file,
// where a -dbgsym package or a build puts it: by build id under
// /usr/lib/debug/.build-id, or by its .gnu_debuglink name beside the program,
// in the .debug folder there, or under /usr/lib/debug. A file is taken only
// when its build id is the program's. Libraries get no debug file: they give
// names from their symbol tables. Unlike libdwfl's standard callback, this
// one never loads a debuginfod client (with its network libraries) into the
// process.
int findDebuginfo(Dwfl_Module* module, void**, const char*, Dwarf_Addr, const char* fileName, const char* debuglink,
                  GElf_Word, char** debuginfoFileName) {
  const Libdw& dw = *sessionLibdw;
  if (!isProgram(dw, module)) return -1;
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  const int length = dw.dwfl_module_build_id(module, &bits, &vaddr);
  if (length <= 0) return -1;
  const std::span<const unsigned char> id(bits, static_cast<size_t>(length));
  std::string byId = "/usr/lib/debug/.build-id/";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 1) byId += '/';
    byId += fmt::format("{:02x}", id[i]);
  }
  std::vector<std::string> candidates{byId + ".debug"};
  if (debuglink != nullptr && fileName != nullptr && fileName[0] == '/') {
    const std::string_view file(fileName);
    const std::string dir(file.substr(0, file.rfind('/') + 1));
    candidates.insert(candidates.end(),
                      {dir + debuglink, dir + ".debug/" + debuglink, "/usr/lib/debug" + dir + debuglink});
  }
  for (const std::string& path : candidates) {
    if (path == fileName) continue;  // a debug link may name the program itself
    if (const int fd = openWithBuildId(dw, path, id); fd >= 0) {
      *debuginfoFileName = ::strdup(path.c_str());
      return fd;
    }
  }
  return -1;
}

// A libdwfl session over this process's mappings. Everything it read, and
// the library itself, is released when it ends; the allocator still holds
// the freed memory until it is trimmed. One at a time, under `mu`.
class Session {
 public:
  Session() {
    if (!dw_) return;
    sessionLibdw = &dw_;
    callbacks_.find_elf = dw_.dwfl_linux_proc_find_elf;
    callbacks_.find_debuginfo = findDebuginfo;
    dwfl_ = dw_.dwfl_begin(&callbacks_);
    if (dwfl_ == nullptr) return;
    // Our own maps rather than /proc/<pid>/maps: in a pid namespace without a
    // /proc of its own, the pid would name another process.
    if (FILE* maps = std::fopen("/proc/self/maps", "re")) {
      dw_.dwfl_linux_proc_maps_report(dwfl_, maps);
      std::fclose(maps);
    }
    dw_.dwfl_report_end(dwfl_, nullptr, nullptr);
  }
  ~Session() {
    if (dwfl_ != nullptr) dw_.dwfl_end(dwfl_);
    sessionLibdw = nullptr;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False without the library or a session of it: every address is unknown.
  bool open() const { return dwfl_ != nullptr; }

  // The calls at `pc`. Source positions and inlined calls come from the
  // program's own debug information; shared libraries give names from their
  // symbol tables only, so that a trace does not depend on which of their
  // debug packages a box has.
  Calls callsAt(uintptr_t pc) const {
    Dwfl_Module* module = dwfl_ != nullptr ? dw_.dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (module == nullptr) return {Frame{}};
    Calls calls;
    bool outermostQualified = false;
    if (isProgram(dw_, module)) calls = sourceCallsAt(module, pc, outermostQualified);
    if (calls.empty()) calls.emplace_back();
    // The outermost call is the function that holds `pc`, so the symbol
    // table names it in full where debug information does not.
    if (!outermostQualified) {
      if (std::string symbol = symbolAt(module, pc); !symbol.empty()) calls.back().function = std::move(symbol);
    }
    return calls;
  }

 private:
  // The name of the symbol that holds `pc`, without the compiler's marks of
  // a function's split-off or specialised parts ("[clone .cold]").
  std::string symbolAt(Dwfl_Module* module, uintptr_t pc) const {
    const char* name = dw_.dwfl_module_addrname(module, pc);
    if (name == nullptr) return {};
    std::string text = demangled(name);
    if (const size_t clone = text.find(" [clone ."); clone != std::string::npos) text.resize(clone);
    return text;
  }

  // A function's DIE names it in full, parameters included, through its
  // linkage name; a function without one (in an anonymous namespace, or
  // extern "C") only by its plain name, and then `qualified` is false.
  std::string functionName(Dwarf_Die* die, bool& qualified) const {
    Dwarf_Attribute attr;
    const char* name = dw_.dwarf_formstring(dw_.dwarf_attr_integrate(die, DW_AT_linkage_name, &attr));
    if (name == nullptr) name = dw_.dwarf_formstring(dw_.dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr));
    qualified = name != nullptr;
    if (qualified) return demangled(name);
    name = dw_.dwarf_diename(die);
    return name != nullptr ? name : std::string();
  }

  // The inlined calls at `pc` and the function that holds them, innermost
  // first; empty without debug information for `pc`. `outermostQualified`:
  // the last call's name is in full.
  Calls sourceCallsAt(Dwfl_Module* module, uintptr_t pc, bool& outermostQualified) const {
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dw_.dwfl_module_addrdie(module, pc, &bias);
    if (cu == nullptr) return {};
    Frame at;  // the position in the innermost call
    if (Dwfl_Line* line = dw_.dwfl_module_getsrc(module, pc)) {
      int lineNo = 0;
      if (const char* file = dw_.dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr)) {
        at.file = file;
        at.line = static_cast<unsigned>(lineNo);
      }
    }
    // The innermost scope, then the scopes that hold it in the code as
    // compiled: an inlined call sits inside the function it was inlined into.
    Dwarf_Die* scopes = nullptr;
    int count = dw_.dwarf_getscopes(cu, pc - bias, &scopes);
    if (count > 0) {
      Dwarf_Die innermost = scopes[0];
      std::free(scopes);
      scopes = nullptr;
      count = dw_.dwarf_getscopes_die(&innermost, &scopes);
    }
    const std::unique_ptr<Dwarf_Die, decltype(&std::free)> owned(scopes, &std::free);
    Dwarf_Files* files = nullptr;
    if (dw_.dwarf_getsrcfiles(cu, &files, nullptr) != 0) files = nullptr;
    Calls calls;
    for (int i = 0; i < count; ++i) {
      Dwarf_Die* scope = &scopes[i];
      const int tag = dw_.dwarf_tag(scope);
      if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram && tag != DW_TAG_entry_point) continue;
      calls.push_back({functionName(scope, outermostQualified), at.file, at.line});
      if (tag != DW_TAG_inlined_subroutine) break;
      // The caller's position is where this call was inlined.
      at = {};
      Dwarf_Attribute attr;
      Dwarf_Word value = 0;
      if (files != nullptr && dw_.dwarf_formudata(dw_.dwarf_attr(scope, DW_AT_call_file, &attr), &value) == 0) {
        if (const char* file = dw_.dwarf_filesrc(files, value, nullptr, nullptr)) at.file = file;
      }
      if (!at.file.empty() && dw_.dwarf_formudata(dw_.dwarf_attr(scope, DW_AT_call_line, &attr), &value) == 0) {
        at.line = static_cast<unsigned>(value);
      }
    }
    if (calls.empty() && !at.file.empty()) {  // code outside any function's DIE
      outermostQualified = false;
      calls.push_back(std::move(at));
    }
    return calls;
  }

  const Libdw dw_;
  Dwfl_Callbacks callbacks_{};
  Dwfl* dwfl_ = nullptr;
};

// ---------------------------------------------------------------------------
// The cache: the calls at the addresses most recently traced. Not
// thread-safe; callers hold `mu`.

class FrameCache {
 public:
  // The calls at each of `pcs`, in order, symbolising those not cached in one
  // session. The pointers stay valid until the next call.
  std::vector<const Calls*> lookUp(std::span<const uintptr_t> pcs) {
    std::vector<uintptr_t> missing;
    for (uintptr_t pc : pcs) {
      if (!entries_.contains(pc) && std::find(missing.begin(), missing.end(), pc) == missing.end()) {
        missing.push_back(pc);
      }
    }
    if (!missing.empty()) {
      std::vector<Calls> found;
      {
        const Session session;
        if (session.open()) {
          for (uintptr_t pc : missing) found.push_back(session.callsAt(pc));
        }
      }
      // The session's memory is free now, but the allocator would keep it.
      ::malloc_trim(0);
      for (size_t i = 0; i < found.size(); ++i) insert(missing[i], std::move(found[i]));
    }
    // Without a session the addresses stay unknown, and uncached: the next
    // trace tries again.
    static const Calls unknown{Frame{}};
    std::vector<const Calls*> chain;
    chain.reserve(pcs.size());
    for (uintptr_t pc : pcs) {
      const auto it = entries_.find(pc);
      if (it == entries_.end()) {
        chain.push_back(&unknown);
        continue;
      }
      order_.splice(order_.begin(), order_, it->second);  // most recent first
      chain.push_back(&it->second->second);
    }
    return chain;
  }

  size_t size() const { return entries_.size(); }

 private:
  void insert(uintptr_t pc, Calls calls) {
    if (entries_.size() == kCachedAddresses) {
      entries_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(pc, std::move(calls));
    entries_.emplace(pc, order_.begin());
  }

  std::list<std::pair<uintptr_t, Calls>> order_;
  std::unordered_map<uintptr_t, std::list<std::pair<uintptr_t, Calls>>::iterator> entries_;
};

std::mutex mu;

// Never destroyed: detached tasks may still log while the process exits.
FrameCache& frameCache() {
  static FrameCache& cache = *new FrameCache;
  return cache;
}

}  // namespace

std::string formatTrace(const CallerPosition& caller, std::span<const Calls* const> chain) {
  std::vector<Frame> frames;
  bool leading = true;
  for (const Calls* calls : chain) {
    bool atMain = false;
    for (const Frame& call : *calls) {
      if (leading) {
        if (inLoggingLayer(call)) continue;
        leading = false;
        // The caller's own position is known for certain; debug information
        // names the function the same way as the frames that follow. A call
        // in another file is not the caller: its frame was replaced by a tail
        // call, and this one follows the caller's.
        if (call.file.empty() || !call.file.ends_with(caller.file)) {
          frames.push_back({std::string(caller.function), std::string(caller.file), caller.line});
          if (call.file.empty()) break;  // the caller's code, without debug information
        } else {
          frames.push_back({call.function.empty() ? std::string(caller.function) : call.function,
                            std::string(caller.file), caller.line});
          continue;
        }
      }
      frames.push_back(call);
      atMain = call.function == "main";
    }
    if (atMain) break;  // the rest is the C runtime's start-up
  }
  if (leading) frames.push_back({std::string(caller.function), std::string(caller.file), caller.line});
  while (frames.size() > 1 && frames.back().file.empty()) frames.pop_back();
  std::string out;
  for (const Frame& f : frames) {
    if (!out.empty()) out += '\n';
    out += f.function.empty() ? "??" : f.function;
    out += "\n\t";
    if (f.file.empty()) {
      out += "??:0";
    } else {
      out += f.file;
      out += ':';
      out += std::to_string(f.line);
    }
  }
  return out;
}

[[gnu::noinline]] std::string stackTrace(const std::source_location& caller, const void* callSite) {
  Captured captured;
  captured.callSite = callSite;
  _Unwind_Backtrace(collect, &captured);
  const CallerPosition position{caller.function_name(), caller.file_name(), caller.line()};
  std::lock_guard lock(mu);
  const std::vector<const Calls*> chain = frameCache().lookUp(std::span(captured.pcs.data(), captured.count));
  return formatTrace(position, chain);
}

size_t cachedAddresses() {
  std::lock_guard lock(mu);
  return frameCache().size();
}

}  // namespace orv::log::detail
