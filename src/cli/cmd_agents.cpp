// tarvik-cli agents ...: the agent engine's headless host.
//
// FILE is imported as the product the way the Agent Workspace imports the active file, the engine
// runs on a worker thread, and its events are printed one per line on standard error, prefixed
// with their tag. SIGINT asks the engine to stop at its next check (within half a second during
// an LLM wait; a running gate is killed with its process group) and the command exits 130; every
// record written before the stop is complete, since each is written atomically.
//
// FILE itself is never written: approving a product belongs to the IDE. --out writes the final
// product elsewhere, never over FILE and never into originals/.
#include "cli/command.hpp"

#include "agents/orchestrator.hpp"
#include "agents/spec_store.hpp"
#include "common/atomic_file.hpp"
#include "common/diff.hpp"
#include "common/endpoint_trust.hpp"
#include "common/llm_client.hpp"
#include "common/paths.hpp"
#include "common/project_paths.hpp"
#include "common/sandbox_confine.hpp"
#include "common/text.hpp"
#include "kgraph/graph_keeper.hpp"
#include "project_model/designations.hpp"

#include <QCryptographicHash>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace tarvik::cli {
namespace {

using agents::EngineRecords;
using agents::Orchestrator;
using common::Json;

constexpr int STOPPED = 130;
constexpr int BUDGET = 3;

int cmd_mission(const std::vector<std::string>& args);
int cmd_gates(const std::vector<std::string>& args);
int cmd_run(const std::vector<std::string>& args);
int cmd_build(const std::vector<std::string>& args);
int cmd_review(const std::vector<std::string>& args);

// One row of a subcommand's help: a positional argument ("PROJECT", "[CANDIDATE]") or a flag
// ("--out" with value "PATH"; no value for a switch).
struct Param {
    const char* name;
    const char* value;  // the flag's value placeholder; nullptr for a switch or a positional
    const char* help;
    bool repeatable = false;
    bool flag() const { return name[0] == '-'; }
};

struct ExitCode {
    int code;
    const char* meaning;
};

// Everything about a subcommand lives in its row here: the parser takes its flags from it, and the
// usage line and --help are printed from it, so a new flag is one new Param.
struct Subcommand {
    const char* name;
    const char* summary;
    std::vector<Param> params;
    std::vector<ExitCode> exits;  // COMMON_PARAMS and COMMON_EXITS follow its own
    int (*run)(const std::vector<std::string>&);
};

const Param PROJECT_PARAM{"PROJECT", nullptr, "the project folder"};
const Param FILE_PARAM{"FILE", nullptr, "the module imported as the product; never written"};
const Param GUIDANCE_PARAM{"--guidance", "TEXT", "what the mission should aim at (the workspace's guidance box)"};
const Param OUT_PARAM{"--out", "PATH", "write the final product here (never over FILE, never inside originals/)"};
// Spending caps of mission, run and build: the engine sends no request past one.
const Param MAX_REQUESTS_PARAM{"--max-requests", "N", "send at most N requests"};
const Param MAX_TOKENS_PARAM{"--max-tokens", "N", "stop once the requests used N tokens (input and output)"};
const Param MAX_COST_PARAM{"--max-cost", "USD", "stop once the requests cost USD (a model without a price counts as reached)"};
const ExitCode BUDGET_EXIT{BUDGET, "a cap was reached: the request in flight finished, no further one was sent"};
const Param CONFIRM_PARAM{"--confirm-endpoint", "HOST",
                          "send keys to HOST for this command, though neither the API settings nor their list name it",
                          true};
const std::vector<Param> COMMON_PARAMS = {{"--quiet", nullptr, "no engine events on standard error"},
                                          {"--help", nullptr, "this text"}};
const ExitCode BAD_USAGE{2, "bad usage, or PROJECT or FILE missing or unreadable"};
const ExitCode BAD_USAGE_OR_OUT{2, "bad usage, PROJECT or FILE missing or unreadable, or a refused --out"};
const ExitCode BAD_USAGE_OR_ENDPOINT{2, "bad usage, PROJECT or FILE missing or unreadable, or an unconfirmed endpoint"};
const ExitCode BAD_USAGE_OUT_OR_ENDPOINT{
    2, "bad usage, PROJECT or FILE missing or unreadable, a refused --out, or an unconfirmed endpoint"};
const std::vector<ExitCode> COMMON_EXITS = {{130, "stopped by Ctrl+C (SIGINT)"}};

const std::vector<Subcommand>& subcommands() {
    static const std::vector<Subcommand> table = {
        {"mission",
         "one mission step: objectives, the mission file and the builder directive; prints the directive",
         {PROJECT_PARAM, FILE_PARAM, GUIDANCE_PARAM,
          {"--feedback", "TEXT", "a reviewer verdict or error evidence to revise the objectives against"},
          MAX_REQUESTS_PARAM, MAX_TOKENS_PARAM, MAX_COST_PARAM, CONFIRM_PARAM},
         {{0, "the directive printed"}, {1, "the step failed (e.g. the provider refused)"}, BAD_USAGE_OR_ENDPOINT,
          BUDGET_EXIT},
         cmd_mission},
        {"gates",
         "the execution gate on CANDIDATE's text as FILE's new text, in temporary copies; writes nothing",
         {PROJECT_PARAM, FILE_PARAM, {"[CANDIDATE]", nullptr, "the text to gate (default: FILE's own)"},
          {"--touched", "DESIGNATION", "also run agents/harness/DESIGNATION_test.py", true}},
         {{0, "pass, or n/a for a file that is not Python"}, {1, "fail, or the gate could not run"}, BAD_USAGE},
         cmd_gates},
        {"run",
         "up to three mission -> builder -> reviewer cycles; prints the run record's path",
         {PROJECT_PARAM, FILE_PARAM, GUIDANCE_PARAM,
          {"--evidence", "TRACEBACK_FILE", "a traceback or error output to fix (first 6000 characters, trimmed)"},
          OUT_PARAM, MAX_REQUESTS_PARAM, MAX_TOKENS_PARAM, MAX_COST_PARAM, CONFIRM_PARAM},
         {{0, "pass or pass_with_warnings"}, {1, "fail, or the run failed"}, BAD_USAGE_OUT_OR_ENDPOINT, BUDGET_EXIT},
         cmd_run},
        {"build",
         "one builder step (a change set against FILE); prints the gate",
         {PROJECT_PARAM, FILE_PARAM, GUIDANCE_PARAM, OUT_PARAM, MAX_REQUESTS_PARAM, MAX_TOKENS_PARAM, MAX_COST_PARAM,
          CONFIRM_PARAM},
         {{0, "the gate passed"}, {1, "the gate failed, or the step failed"}, BAD_USAGE_OUT_OR_ENDPOINT, BUDGET_EXIT},
         cmd_build},
        {"review",
         "one review step of FILE as it stands; prints the verdict and the message to the mission",
         {PROJECT_PARAM, FILE_PARAM, OUT_PARAM, CONFIRM_PARAM},
         {{0, "satisfactory"}, {1, "not satisfactory, or the step failed"}, BAD_USAGE_OUT_OR_ENDPOINT},
         cmd_review},
    };
    return table;
}

const Subcommand* find_subcommand(const std::string& name) {
    for (const auto& s : subcommands())
        if (name == s.name) return &s;
    return nullptr;
}

std::string usage_line(const Subcommand& s) {
    std::string line = std::string("agents ") + s.name;
    for (const Param& p : s.params) {
        std::string token = p.name;
        if (p.value) token += std::string(" ") + p.value;
        line += " " + (p.flag() ? "[" + token + "]" : token) + (p.repeatable ? "..." : "");
    }
    return line + " [--quiet]";
}

void print_help(std::ostream& os, const Subcommand& s) {
    auto row = [&os](std::string left, const char* right) {
        left = "  " + left;
        if (left.size() < 30) left.resize(30, ' ');
        else left += "  ";
        os << left << right << "\n";
    };
    os << "usage: tarvik-cli " << usage_line(s) << "\n  " << s.summary << "\n\n";
    for (const auto* list : {&s.params, &COMMON_PARAMS})
        for (const Param& p : *list) row(std::string(p.name) + (p.value ? std::string(" ") + p.value : ""), p.help);
    os << "\nExit status:\n";
    for (const auto* list : {&s.exits, &COMMON_EXITS})
        for (const ExitCode& e : *list) row(std::to_string(e.code), e.meaning);
}

void print_all_help(std::ostream& os) {
    os << "usage: tarvik-cli agents SUBCOMMAND PROJECT FILE [OPTIONS]\n"
          "  the agent engine without a window: FILE is imported as the product, events go to standard\n"
          "  error, the result to standard output\n";
    for (const auto& s : subcommands()) {
        os << "\n";
        print_help(os, s);
    }
}

bool is_help(const std::string& a) { return a == "--help" || a == "-h" || a == "help"; }

int sub_usage(const Subcommand& s) {
    return fail(USAGE, "usage: tarvik-cli " + usage_line(s) + " (see tarvik-cli agents " + s.name + " --help)");
}

std::atomic<bool> g_interrupted{false};

extern "C" void on_sigint(int) { g_interrupted.store(true); }

struct Options {
    std::string project, file;
    std::vector<std::string> positional;
    std::string guidance, feedback, evidence_file, out;
    std::vector<std::string> touched;
    std::vector<std::string> confirmed;  // --confirm-endpoint values
    bool quiet = false;
    agents::Budget budget;
    std::string bad_cap;  // the message for a cap that is not a usable number
};

// A cap value: a positive whole number (or, for the cost, a positive number of dollars).
bool read_cap(const std::string& flag, const std::string& v, Options* o) {
    char* end = nullptr;
    errno = 0;
    if (flag == "--max-cost") {
        const double d = std::strtod(v.c_str(), &end);
        if (v.empty() || *end || errno || !std::isfinite(d) || d <= 0) {
            o->bad_cap = "--max-cost needs a positive number of US dollars, not '" + v + "'";
            return false;
        }
        o->budget.max_cost = d;
        return true;
    }
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end || errno || n <= 0) {
        o->bad_cap = flag + " needs a positive whole number, not '" + v + "'";
        return false;
    }
    (flag == "--max-requests" ? o->budget.max_requests : o->budget.max_tokens) = n;
    return true;
}

const Param* find_flag(const Subcommand& s, const std::string& a) {
    for (const Param& p : s.params)
        if (p.flag() && a == p.name) return &p;
    return nullptr;
}

std::size_t max_positional(const Subcommand& s) {
    return static_cast<std::size_t>(std::count_if(s.params.begin(), s.params.end(), [](const Param& p) { return !p.flag(); }));
}

// --help asked for as a flag, not as the value of one ("--guidance --help" is guidance).
bool wants_help(const Subcommand& s, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return true;
        const Param* f = find_flag(s, args[i]);
        if (f && f->value) ++i;
    }
    return false;
}

// Anything starting with "--" that is not one of the subcommand's flags is bad usage.
bool parse(const std::vector<std::string>& args, const Subcommand& s, Options* o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--quiet") {
            o->quiet = true;
        } else if (a.rfind("--", 0) == 0) {
            const Param* f = find_flag(s, a);
            if (!f || !f->value || i + 1 >= args.size()) return false;
            const std::string& v = args[++i];
            if (a == "--guidance") o->guidance = v;
            else if (a == "--feedback") o->feedback = v;
            else if (a == "--evidence") o->evidence_file = v;
            else if (a == "--out") o->out = v;
            else if (a == "--touched") o->touched.push_back(v);
            else if (a == "--confirm-endpoint") o->confirmed.push_back(v);
            else if ((a == "--max-requests" || a == "--max-tokens" || a == "--max-cost") && !read_cap(a, v, o))
                return false;
        } else {
            o->positional.push_back(a);
        }
    }
    if (o->positional.size() < 2 || o->positional.size() > max_positional(s)) return false;
    o->project = absolute(o->positional[0]);
    o->file = absolute(o->positional[1]);
    return true;
}

// The roles whose endpoints a subcommand reaches.
std::vector<std::string> provider_roles(const std::string& subcommand) {
    if (subcommand == "mission") return {"mission"};
    if (subcommand == "build") return {"builder"};
    if (subcommand == "review") return {"reviewer"};
    if (subcommand == "run") return {"mission", "builder", "reviewer"};
    return {};
}

// Takes the command line's confirmations, then checks every endpoint the subcommand may send a
// key to before the first request, so that a run never stops halfway for an endpoint it could
// have named at the start. The client checks each request again.
int check_endpoints(const std::string& subcommand, const Options& opt, const Json& home, const Json& spec) {
    for (const auto& e : opt.confirmed)
        if (!common::confirm_endpoint_for_process(e)) return fail(USAGE, "--confirm-endpoint needs a host, not '" + e + "'");
    const Json roles = spec.is_object() && spec.contains("roles") ? spec["roles"] : Json();
    for (const auto& role : provider_roles(subcommand)) {
        // An unassigned role sends nothing, as in the engine.
        const Json record = roles.is_object() && roles.contains(role) ? roles[role] : Json();
        if (!record.is_object() || common::json_str(record, "agent").empty()) continue;
        try {
            common::require_confirmed_endpoint(agents::resolve_agent_cfg(home, spec, role));
        } catch (const common::EndpointNotConfirmed& e) {
            return fail(USAGE, e.what());
        }
    }
    return OK;
}

std::string one_line_payload(const Json& payload) {
    if (payload.is_string()) return payload.get<std::string>();
    return common::dump_json(payload, -1);
}

// Events as lines on standard error: "[tag] text", each line of a multi-line payload carrying
// the prefix so that the output stays greppable.
class EventPrinter {
public:
    explicit EventPrinter(bool quiet) : _quiet(quiet) {}

    void operator()(const Json& payload, const std::string& tag) {
        if (_quiet) return;
        std::string prefix = tag, text;
        if (tag == "_chat" && payload.is_array() && payload.size() == 2) {
            // Each relayed line arrives once per role and once as meta; the meta copy suffices.
            return;
        } else if (tag == "_ws" && payload.is_array() && payload.size() == 3) {
            prefix = payload[0].get<std::string>() + (payload[1] == "working" ? "" : " workspace");
            text = payload[2].get<std::string>();
            if (payload[1] == "set" && common::split_lines(text).size() > 40) text = first_lines(text, 12) + "\n…";
        } else if (tag == "_role_status" && payload.is_array() && payload.size() == 2) {
            prefix = payload[0].get<std::string>() + " status";
            text = payload[1].get<std::string>();
        } else if (tag == "_product" && payload.is_array() && payload.size() == 2) {
            prefix = "product";
            text = payload[0].get<std::string>() + " (" + std::to_string(common::split_lines(payload[1].get<std::string>()).size()) +
                   " lines)";
        } else if (tag == "_mission_tokens" && payload.is_array() && payload.size() == 2) {
            prefix = "mission tokens";
            text = "request ~" + one_line_payload(payload[0]) + ", retained ~" + one_line_payload(payload[1]);
        } else if (tag == "_stream" && payload.is_array() && payload.size() == 2) {
            stream_progress(payload[0].get<std::string>(), payload[1].get<std::string>().size());
            return;
        } else if (tag == "_stream_end" && payload.is_array() && payload.size() == 1) {
            const std::string role = payload[0].get<std::string>();
            print(role + " reply", std::to_string(_received[role]) + " bytes received");
            _received.erase(role);
            return;
        } else if (tag == "_usage" && payload.is_array() && payload.size() == 3) {
            return;  // the summary line carries the totals
        } else if (tag == "_mission_spec") {
            prefix = "mission spec";
            text = first_lines(one_line_payload(payload), 3);
        } else {
            if (!prefix.empty() && prefix[0] == '_') prefix.erase(0, 1);
            text = one_line_payload(payload);
        }
        print(prefix, text);
    }

    void print(const std::string& prefix, const std::string& text) {
        if (_quiet) return;
        std::lock_guard<std::mutex> lock(_m);
        for (const auto& line : common::split_lines(common::trim_right(text))) std::cerr << "[" << prefix << "] " << line << "\n";
        std::cerr.flush();
    }

private:
    // One progress line per role and second at most: a streamed reply arrives in thousands of
    // pieces, and the text itself is printed where the command prints it today.
    void stream_progress(const std::string& role, std::size_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        std::size_t& total = _received[role];
        total += bytes;
        auto& last = _last_line[role];
        if (now - last < std::chrono::seconds(1)) return;
        last = now;
        print(role + " reply", "receiving\u2026 " + std::to_string(total) + " bytes");
    }

    static std::string first_lines(const std::string& text, std::size_t n) {
        auto lines = common::split_lines(text);
        if (lines.size() > n) lines.resize(n);
        return common::join(lines, "\n");
    }
    bool _quiet;
    std::mutex _m;
    std::map<std::string, std::size_t> _received;
    std::map<std::string, std::chrono::steady_clock::time_point> _last_line;
};

// What a command needs around the engine: the registry, the spec and the product as the
// workspace would hold them.
struct Host {
    Options opt;
    std::unique_ptr<project_model::DesignationManager> desig;
    std::shared_ptr<EngineRecords> records = std::make_shared<EngineRecords>();
    std::unique_ptr<EventPrinter> printer;
    std::unique_ptr<Orchestrator> engine;
    std::string source;
};

int prepare(const std::string& name, const std::vector<std::string>& args, bool load_spec_store, Host* h) {
    const Subcommand& sub = *find_subcommand(name);
    if (!parse(args, sub, &h->opt)) {
        if (!h->opt.bad_cap.empty()) return fail(USAGE, h->opt.bad_cap);
        return sub_usage(sub);
    }
    std::error_code ec;
    if (!fs::is_directory(h->opt.project, ec)) return fail(USAGE, "not a project folder: " + h->opt.positional[0]);
    if (!fs::is_regular_file(h->opt.file, ec)) return fail(USAGE, "no such file: " + h->opt.positional[1]);
    // FILE goes into prompts: a link that leads out of the project would send what it points at.
    if (!common::project_file(h->opt.project, h->opt.file))
        return fail(USAGE, h->opt.positional[1] + " refused: it leads out of the project (FILE must be a file of PROJECT)");
    auto text = common::read_source_file(h->opt.file);
    if (!text) return fail(USAGE, "cannot read " + h->opt.positional[1]);
    h->source = *text;

    // The steps look at FILE's own record; the rest of a large registry is read only when a step
    // changes it. Graph memory takes its nodes from the graph cache.
    const std::string rel = project_model::module_key(h->opt.project, h->opt.file);
    h->desig = std::make_unique<project_model::DesignationManager>(h->opt.project, project_model::RegistryAccess::Write,
                                                                   project_model::RegistryLoad::Deferred);
    if (rel.empty() || !h->desig->load_module(rel)) h->desig = std::make_unique<project_model::DesignationManager>(h->opt.project);
    // The spec store's constructor may migrate an old mission file; the gates alone must touch
    // nothing, so they read the spec as it stands.
    if (load_spec_store) {
        agents::AgentSpecStore store(h->opt.project);
        h->records->spec = store.spec;
    } else {
        auto spec = common::read_json_file(h->opt.project + "/agents/spec.json");
        h->records->spec = spec && spec->is_object() ? *spec : agents::AgentSpecStore::default_spec();
    }

    const std::string base = fs::path(h->opt.file).filename().string();
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(h->source), QCryptographicHash::Sha1).toHex();
    Json product = Json::object();
    product["name"] = base;
    product["base_name"] = base;
    product["rel"] = rel;
    product["base_hash"] = digest.toStdString();
    product["source"] = h->source;
    h->records->product = std::move(product);

    h->printer = std::make_unique<EventPrinter>(h->opt.quiet);
    EventPrinter* printer = h->printer.get();
    const Json home = common::load_api_config();
    if (int rc = check_endpoints(name, h->opt, home, h->records->spec); rc != OK) return rc;
    h->engine = std::make_unique<Orchestrator>(h->opt.project, h->desig.get(), h->records, home, nullptr,
                                               [printer](const Json& p, const std::string& t) { (*printer)(p, t); });
    h->engine->set_budget(h->opt.budget);
    // The graph memory's per-module facts outlive the command, so the next one parses only the
    // modules changed since.
    h->engine->set_graph_keeper(std::make_shared<kgraph::GraphKeeper>(
        h->opt.project, (fs::path(h->opt.project) / kgraph::GRAPH_CACHE_FILE).string()));
    // Said once per command, whatever --quiet says: it concerns the machine's safety.
    std::vector<std::string> problems;
    const common::SandboxSettings sandbox = common::read_sandbox_settings(home, h->records->spec, &problems);
    for (const auto& p : problems) std::cerr << "sandbox setting ignored: " << p << "\n";
    if (const std::string warning = common::isolation_warning(sandbox); !warning.empty()) std::cerr << warning << "\n";
    return OK;
}

// Runs the work on a worker thread while this thread watches for SIGINT. Answers OK, STOPPED,
// or REFUSED after printing the failure.
int drive(Host& h, const std::function<void()>& work) {
    g_interrupted.store(false);
    struct sigaction sa {}, old {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old);

    std::atomic<bool> done{false};
    std::string error;
    bool stopped = false, budget = false;
    std::thread worker([&] {
        try {
            work();
        } catch (const agents::OrchestratorStopped&) {
            stopped = true;
        } catch (const agents::BudgetReached& e) {
            budget = true;
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        done.store(true);
    });
    while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_interrupted.load()) h.engine->stop();
    }
    worker.join();
    sigaction(SIGINT, &old, nullptr);
    if (stopped || (g_interrupted.load() && error.empty() && h.engine->stop_requested())) {
        h.printer->print("err", "[stopped by user]");
        return STOPPED;
    }
    if (budget) {
        h.printer->print("usage", h.engine->usage_total().summary());
        return fail(BUDGET, error);
    }
    if (!error.empty()) return fail(REFUSED, "Run failed: " + error);
    return OK;
}

// --out must not overwrite the imported file or a frozen original.
int check_out(const Host& h) {
    if (h.opt.out.empty()) return OK;
    const std::string out = absolute(h.opt.out);
    if (out == h.opt.file) return fail(USAGE, "--out must not name FILE: the product reaches FILE only through Approve in the IDE");
    const std::string rel = common::relative_key(h.opt.project, out);
    if (!rel.empty() && (rel == "originals" || rel.rfind("originals/", 0) == 0))
        return fail(USAGE, "--out must not point into originals/ (frozen originals are read-only)");
    return OK;
}

int write_out(const Host& h) {
    if (h.opt.out.empty()) return OK;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(h.records->mutex);
        text = common::json_str(h.records->product, "source");
    }
    try {
        common::atomic_write(absolute(h.opt.out), text);
    } catch (const common::FileError& e) {
        return fail(REFUSED, e.what());
    }
    return OK;
}

std::string product_member(const Host& h, const char* key) {
    std::lock_guard<std::mutex> lock(h.records->mutex);
    return agents::as_text(h.records->product.contains(key) ? h.records->product[key] : Json());
}

void show_result(Host& h) {
    const std::string final_source = product_member(h, "source");
    const std::string diff = common::unified_diff_text(h.source, final_source, "before", "after");
    if (!diff.empty()) h.printer->print("diff", diff);
    h.printer->print("gate", product_member(h, "gate") + " \u2014 " + common::cp_prefix(product_member(h, "gate_detail"), 400));
}

int cmd_mission(const std::vector<std::string>& args) {
    Host h;
    if (int rc = prepare("mission", args, true, &h); rc != OK) return rc;
    std::string directive;
    int rc = drive(h, [&] { directive = h.engine->step_mission(h.opt.guidance, h.opt.feedback); });
    if (rc != OK) return rc;
    h.printer->print("usage", h.engine->usage_total().summary());
    std::cout << directive << "\n";
    return OK;
}

int cmd_gates(const std::vector<std::string>& args) {
    Host h;
    if (int rc = prepare("gates", args, false, &h); rc != OK) return rc;
    std::string candidate = h.source;
    if (h.opt.positional.size() == 3) {
        auto text = common::read_source_file(absolute(h.opt.positional[2]));
        if (!text) return fail(USAGE, "cannot read " + h.opt.positional[2]);
        candidate = *text;
    }
    if (!project_model::is_python_file(fs::path(h.opt.file).filename().string())) {
        std::cout << "n/a\n(not a python file)\n";
        return OK;
    }
    common::GateResult result;
    int rc = drive(h, [&] { result = h.engine->_gate_exec(candidate, h.opt.touched); });
    if (rc != OK) return rc;
    std::cout << (result.passed ? "pass" : "fail") << "\n" << result.message << "\n";
    return result.passed ? OK : REFUSED;
}

int cmd_run(const std::vector<std::string>& args) {
    Host h;
    if (int rc = prepare("run", args, true, &h); rc != OK) return rc;
    if (int rc = check_out(h); rc != OK) return rc;
    std::string seed;
    if (!h.opt.evidence_file.empty()) {
        auto text = common::read_source_file(absolute(h.opt.evidence_file));
        if (!text) return fail(USAGE, "cannot read " + h.opt.evidence_file);
        // Staged and seeded as the workspace does: a file's closing line feed must not reach the
        // mission's prompt as a blank line.
        const std::string staged = common::cp_prefix(*text, 6000);
        seed = common::trim(staged);
        std::lock_guard<std::mutex> lock(h.records->mutex);
        h.records->product["evidence"] = staged;
    }
    Json record;
    int rc = drive(h, [&] { record = h.engine->run(seed, h.opt.guidance); });
    if (rc != OK) return rc;
    show_result(h);
    if (int w = write_out(h); w != OK) return w;
    std::cout << h.engine->last_run_record() << "\n";
    if (record.value("stopped", "") == "budget") return BUDGET;
    return record.value("verdict", "fail") == "fail" ? REFUSED : OK;
}

int cmd_build(const std::vector<std::string>& args) {
    Host h;
    if (int rc = prepare("build", args, true, &h); rc != OK) return rc;
    if (int rc = check_out(h); rc != OK) return rc;
    int rc = drive(h, [&] { h.engine->step_build(h.opt.guidance); });
    if (rc != OK) return rc;
    h.printer->print("usage", h.engine->usage_total().summary());
    show_result(h);
    if (int w = write_out(h); w != OK) return w;
    const std::string gate = product_member(h, "gate");
    std::cout << gate << "\n";
    return gate == "fail" ? REFUSED : OK;
}

int cmd_review(const std::vector<std::string>& args) {
    Host h;
    if (int rc = prepare("review", args, true, &h); rc != OK) return rc;
    if (int rc = check_out(h); rc != OK) return rc;
    std::pair<bool, std::string> verdict;
    int rc = drive(h, [&] { verdict = h.engine->step_review(); });
    if (rc != OK) return rc;
    if (int w = write_out(h); w != OK) return w;
    std::cout << (verdict.first ? "satisfactory" : "not satisfactory") << "\n";
    if (!verdict.second.empty()) std::cout << verdict.second << "\n";
    return verdict.first ? OK : REFUSED;
}

int cmd_agents(const std::vector<std::string>& args) {
    if (!args.empty() && is_help(args[0])) {
        print_all_help(std::cout);
        return OK;
    }
    const Subcommand* sub = args.empty() ? nullptr : find_subcommand(args[0]);
    if (!sub) return fail(USAGE, "usage: tarvik-cli agents mission|gates|run|build|review PROJECT FILE ... (see tarvik-cli agents --help)");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (wants_help(*sub, rest)) {
        print_help(std::cout, *sub);
        return OK;
    }
    return sub->run(rest);
}

}  // namespace

TARVIK_CLI_COMMAND(Command{"agents",
                           "agents mission|gates|run|build|review PROJECT FILE ...",
                           "drive the agent engine headless (tarvik-cli agents --help lists the options)",
                           cmd_agents});

}  // namespace tarvik::cli
