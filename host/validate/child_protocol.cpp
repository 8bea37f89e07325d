/*
 * Turns events into single tagged text lines and back. The send_ functions build tab-separated
 * fields and hand them to emit(), which writes and flushes; read_child_line() cuts off the marker
 * and the tag, splits the body at raw tabs and only then unescapes the text fields. Writer and
 * reader have to agree on field order and on which fields are escaped, so a change to one side
 * needs the same change on the other.
 */
#include "child_protocol.h"

#include <common/text_out.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace torvu::host::validate {

namespace {

// Backslash is escaped too, so that unescape() can tell a real tab, sent as \t, from a backslash
// followed by t, sent as \\t.
std::string escape(const std::string &s) {
    std::string o;
    for (char ch : s) {
        switch (ch) {
        case '\\': o += "\\\\"; break;
        case '\t': o += "\\t"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        default: o += ch;
        }
    }
    return o;
}

std::string unescape(const std::string &s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end has nothing after it to read and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            o += s[i];
            continue;
        }
        const char n = s[++i];
        o += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return o;
}

// Gives at least one field, even for an empty body, which is why read_child_line() can read f[0]
// unchecked; a, tab, tab, b gives three fields, the middle one empty.
std::vector<std::string> split_tabs(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t t = s.find('\t', at);
        out.push_back(s.substr(at, t == std::string::npos ? std::string::npos : t - at));
        if (t == std::string::npos) break;
        at = t + 1;
    }
    return out;
}

void emit(const std::string &tag, const std::string &text) {
    // Starting on a line of its own, whatever the plugin printed before.
    const std::string line = "\n@zq " + tag + " " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Without the flush a line could still sit in the stdio buffer when the plugin crashes, and
    // the parent would not learn which check had started.
    std::fflush(stdout);
}

CheckOutcome parse_outcome(const std::string &s) {
    if (s == "pass") return CheckOutcome::pass;
    if (s == "warn") return CheckOutcome::warn;
    if (s == "skip") return CheckOutcome::skip;
    // An unknown or damaged word counts as a failure, so it cannot pass for a success.
    return CheckOutcome::fail;
}

}  // namespace

void send_plugin(const ValidationReport &r) {
    emit("plugin", std::string(r.has_descriptor ? "1" : "0") + "\t" + std::to_string(r.num_params) +
                       "\t" + std::to_string(r.num_mods) + "\t" + escape(r.plugin_id) + "\t" +
                       escape(r.plugin_name));
}

void send_load_error(const LoadError &e) {
    emit("loaderror", std::to_string(static_cast<int>(e.kind())) + "\t" + escape(e.what()));
}

void send_start(const std::string &check) { emit("start", check); }

// The check's name is sent unescaped, so it must hold no tab or newline.
void send_result(const CheckResult &r) {
    emit("result", r.info.name + "\t" + to_string(r.outcome) + "\t" + json_number(r.seconds) + "\t" +
                       escape(r.detail));
}

ChildLine read_child_line(const std::string &line) {
    ChildLine m;
    if (line.compare(0, 4, "@zq ") != 0) return m;
    const std::string rest = line.substr(4);
    const size_t sp = rest.find(' ');
    const std::string tag = rest.substr(0, sp);
    const std::string body = sp == std::string::npos ? std::string() : rest.substr(sp + 1);
    if (tag == "plugin") {
        const auto f = split_tabs(body);
        m.kind = ChildLine::Kind::plugin;
        if (f.size() >= 5) {
            m.plugin_complete = true;
            m.has_descriptor = f[0] == "1";
            m.num_params = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
            m.num_mods = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10));
            m.plugin_id = unescape(f[3]);
            m.plugin_name = unescape(f[4]);
        }
    } else if (tag == "loaderror") {
        const auto f = split_tabs(body);
        m.kind = ChildLine::Kind::load_error;
        if (!f[0].empty()) m.load_kind = static_cast<LoadErrorKind>(std::atoi(f[0].c_str()));
        m.text = f.size() > 1 ? unescape(f[1]) : std::string();
    } else if (tag == "start") {
        m.kind = ChildLine::Kind::start;
        m.check = body;
    } else if (tag == "result") {
        const auto f = split_tabs(body);
        // Returns before the kind is set, so a cut-off result stays `other`.
        if (f.size() < 4) return m;
        m.kind = ChildLine::Kind::result;
        m.check = f[0];
        m.outcome = parse_outcome(f[1]);
        m.seconds = std::strtod(f[2].c_str(), nullptr);
        m.text = unescape(f[3]);
    } else if (tag == "crash") {
        m.kind = ChildLine::Kind::crash;
        m.text = unescape(body);
    } else if (tag == "overrun") {
        m.kind = ChildLine::Kind::overrun;
        m.text = unescape(body);
    }
    return m;
}

}  // namespace torvu::host::validate
