// Opens the parser module (libtarvik_pyembed.so) on the first parse and forwards to it; see
// EmbedApi in pyast_internal.hpp for why the parser is not linked in.
//
// The module is looked for where this build put it (TARVIK_PYEMBED_PATH, fixed at build time),
// then beside the running executable and in the lib/ folder of an installation or of a build
// folder that was moved. No environment variable or project file takes part: what is loaded
// into the process is never chosen by a folder being opened.
#include "common/pyast_internal.hpp"

#include "common/paths.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik::common::pyast::detail {
namespace {

struct Loaded {
    const EmbedApi* api = nullptr;
    std::string error;
};

Loaded open_module() {
    std::vector<std::string> candidates;
#ifdef TARVIK_PYEMBED_PATH
    candidates.emplace_back(TARVIK_PYEMBED_PATH);
#endif
    for (std::string& path : program_part_paths("libtarvik_pyembed.so")) candidates.push_back(std::move(path));
    Loaded out;
    for (const auto& path : candidates) {
        if (access(path.c_str(), R_OK) != 0) continue;
        // Global symbols: CPython's own extension modules expect libpython's names in the
        // global scope when the interpreter imports them.
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!lib) {
            const char* why = dlerror();
            out.error = why ? why : ("cannot open " + path);
            continue;
        }
        auto entry = reinterpret_cast<EmbedEntry>(dlsym(lib, EMBED_API_SYMBOL));
        const EmbedApi* api = entry ? entry(&field_name) : nullptr;
        if (!api || api->version != EMBED_API_VERSION || api->tree_data_size != sizeof(TreeData)) {
            out.error = path + " belongs to another build of the program";
            continue;
        }
        out.api = api;
        out.error.clear();
        return out;
    }
    if (out.error.empty()) out.error = "libtarvik_pyembed.so was not found beside the program";
    return out;
}

const EmbedApi& api() {
    static Loaded loaded;
    static std::once_flag once;
    std::call_once(once, [] { loaded = open_module(); });
    if (!loaded.api) throw std::runtime_error("pyast: the embedded Python interpreter is unavailable: " + loaded.error);
    return *loaded.api;
}

}  // namespace

bool python_parse(TreeData& data, const Piece* pieces, std::size_t count, SyntaxErrorInfo& err) {
    return api().parse(data, pieces, count, err);
}

bool python_compile(const char* text, SyntaxErrorInfo& err) {
    return api().compile(text, err);
}

}  // namespace tarvik::common::pyast::detail
