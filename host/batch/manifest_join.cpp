/*
 * Checks that the shard manifests in a folder form one whole batch, and joins them into a single
 * manifest in job order. check_shard_manifests finds the shard files, compares their records,
 * reads the manifest lines and then checks the output files on several threads, gathering its
 * findings in a ManifestJoin. It remembers only where each job's line lies, so
 * write_joined_manifest goes back to the shard files for the text and needs them unchanged since
 * the check. The text and JSON reports are built from the same ManifestJoin and read no files.
 */
#include "manifest_join.h"
#include "sha256.h"

#include <common/text_out.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace torvu::host {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// u8string gives std::string in C++17 and a string of char8_t in C++20; copying by iterators
// compiles with both.
std::string utf8_of(const fs::path &p) {
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

// u8path reads the bytes as UTF-8 on every platform, where a plain path constructor would use the
// native narrow encoding on Windows.
fs::path path_of(const std::string &folder, const std::string &name) { return fs::u8path(folder) / fs::u8path(name); }

// "manifest.K-of-N.jsonl" (manifest) or "manifest.K-of-N.json" (record):
// K and N in decimal without leading zeros, N at most batch_max_jobs.
bool shard_file_name(const std::string &name, BatchShard &s, bool &record) {
    const std::string head = "manifest.";
    if (name.compare(0, head.size(), head) != 0) return false;
    size_t at = head.size();
    // Reads at most 8 digits, so v cannot overflow. A ninth digit stays unread and makes the
    // comparison with the text expected next fail. "0" is a number here, "00" and "07" are not, so
    // that one shard cannot appear under two names.
    const auto number = [&](uint64_t &v) {
        const size_t start = at;
        v = 0;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - start < 8) v = v * 10 + uint64_t(name[at++] - '0');
        return at > start && !(name[start] == '0' && at - start > 1);
    };
    if (!number(s.k) || name.compare(at, 4, "-of-") != 0) return false;
    at += 4;
    if (!number(s.n)) return false;
    const std::string rest = name.substr(at);
    if (rest != ".jsonl" && rest != ".json") return false;
    record = rest == ".json";
    // s and record may already be filled in when this returns false, so a caller must use them
    // only after true.
    return s.n >= 1 && s.n <= batch_max_jobs && s.k < s.n;
}

bool is_hex64(const std::string &s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A shard's manifest is locked while its batch runs (batch_run.h).
bool still_running(const fs::path &p) {
#if defined(_WIN32)
    (void)p;
    return false;
#else
    // O_NONBLOCK keeps the open from waiting when the name belongs to a FIFO that has no writer.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // A shared lock is refused only while another open file holds an exclusive one. LOCK_NB makes
    // that an immediate EWOULDBLOCK instead of a wait, and a lock that was granted goes away with
    // the close.
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
#endif
}

// Reads `p` in whole lines (each at most batch_max_manifest_line bytes):
// `line(text, offset)` for each, `too_long(offset)` for each longer one.
// Returns false when the file cannot be read; `torn` when it ends in a line
// without its newline.
bool read_lines(const fs::path &p, const std::function<void(const std::string &, uint64_t)> &line,
                const std::function<void(uint64_t)> &too_long, bool &torn) {
    // Binary mode keeps the counted offsets equal to byte positions in the file, which
    // write_joined_manifest later seeks to.
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    std::string cur;
    bool over = false;
    uint64_t at = 0, start = 0;
    while (in) {
        in.read(buf.get(), 1 << 16);
        // The last read usually comes up short and sets the stream's fail bit, yet its bytes still
        // count. They are handled here before the loop condition sees the failure.
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        for (std::streamsize i = 0; i < got; ++i, ++at) {
            const char c = buf[size_t(i)];
            if (c != '\n') {
                if (!over) cur.push_back(c);
                // From here to the next newline the bytes are dropped, so a file without newlines
                // cannot fill the memory. The offset still advances, and the line is reported
                // once, at its newline.
                if (cur.size() > batch_max_manifest_line) {
                    over = true;
                    cur.clear();
                }
                continue;
            }
            if (over) too_long(start);
            else line(cur, start);
            cur.clear();
            over = false;
            start = at + 1;
        }
    }
    if (in.bad()) return false;
    // at is the number of bytes read and start the place after the last newline. For "ab\ncd" they
    // are 5 and 3: the file is torn, and "cd" has been handed to neither callback. An empty file
    // gives 0 and 0 and is not torn.
    torn = at > start;
    return true;
}

}  // namespace

// Hashes one JSON line for each job, in list order, so a changed setting, another order or an
// added job gives another digest. The digest also depends on the key order and number format of
// the dump, so changing those makes shards rendered before and after look like different batches.
std::string batch_identity(const std::vector<BatchJob> &all_jobs, const BatchSettings &s) {
    Sha256 h;
    for (const auto &j : all_jobs) {
        // The replace handler puts a substitute character for invalid UTF-8, where the default
        // handler would throw.
        const std::string line = job_settings(j, s, "").dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
        h.update(line.data(), line.size());
    }
    return h.finish_hex();
}

// parse_shard_record accepts exactly these four keys, so a key added here must be added there too,
// and records with it are then refused by a reader that does not know it.
std::string shard_record_text(const ShardRecord &r) {
    ojson j;
    j["shard"] = r.shard.k;
    j["shards"] = r.shard.n;
    j["jobs"] = r.jobs;
    j["batch"] = r.batch;
    return j.dump() + "\n";
}

ShardRecord parse_shard_record(const std::string &text) {
    if (text.size() > batch_max_record_bytes)
        throw std::runtime_error("it is longer than " + std::to_string(batch_max_record_bytes) + " bytes");
    ojson j;
    try {
        j = ojson::parse(text);
    } catch (const std::exception &) {
        throw std::runtime_error("it is not JSON");
    }
    // Tests the type before the value is fetched: a negative number, a fraction or a number in
    // quotes is refused and not converted.
    const auto whole = [&](const char *key, uint64_t min, uint64_t max) {
        if (!j.is_object() || !j.contains(key) || !j[key].is_number_unsigned() || j[key].get<uint64_t>() < min ||
            j[key].get<uint64_t>() > max)
            throw std::runtime_error(std::string("its \"") + key + "\" is not a whole number " + std::to_string(min) +
                                     ".." + std::to_string(max));
        return j[key].get<uint64_t>();
    };
    ShardRecord r;
    // The count comes first because it limits the shard number: with 4 shards, "shard" may be 0 to
    // 3.
    r.shard.n = whole("shards", 1, batch_max_jobs);
    r.shard.k = whole("shard", 0, r.shard.n - 1);
    r.jobs = whole("jobs", 1, batch_max_jobs);
    if (!j.contains("batch") || !j["batch"].is_string() || !is_hex64(j["batch"].get<std::string>()))
        throw std::runtime_error("its \"batch\" is not 64 hex digits");
    r.batch = j["batch"].get<std::string>();
    // The four known keys have been found by now, so the size alone shows whether there is
    // another.
    if (j.size() != 4) throw std::runtime_error("it holds keys other than shard, shards, jobs and batch");
    return r;
}

// failed_jobs is left out on purpose of this test: a job that failed still has its line, so the
// set can be joined. Files that do not match their lines do prevent it.
bool ManifestJoin::complete() const {
    return errors.empty() && shards > 0 && missing_shards.empty() && running_shards.empty() &&
           truncated_shards.empty() && missing_jobs.empty() && duplicate_jobs.empty() && outputs.empty();
}

// Works in stages, and a later stage needs the earlier ones. Without a single N there are no shard
// numbers to go through, and without a single job count there is no size for the job table, so
// those cases return early with what was found so far. Trouble with the set is returned in the
// result; only a folder that cannot be listed throws.
ManifestJoin check_shard_manifests(const std::string &folder, const ManifestJoinOptions &options) {
    ManifestJoin r;
    r.folder = folder;
    r.hashed = options.hash;
    const fs::path dir = fs::u8path(folder.empty() ? "." : folder);

    // The shard files, by N.
    std::map<uint64_t, std::set<uint64_t>> manifests, records;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) throw std::runtime_error("cannot list " + quoted_text(folder) + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) throw std::runtime_error("cannot list " + quoted_text(folder) + ": " + ec.message());
        BatchShard s;
        bool record = false;
        if (shard_file_name(utf8_of(it->path().filename()), s, record)) (record ? records : manifests)[s.n].insert(s.k);
    }
    // N is gathered from both kinds of file, so a record left without its manifest still makes its
    // shard count as missing.
    std::set<uint64_t> ns;
    for (const auto &m : manifests) ns.insert(m.first);
    for (const auto &m : records) ns.insert(m.first);
    if (ns.empty()) {
        r.errors.push_back("no shard manifests (manifest.K-of-N.jsonl) in " + quoted_text(folder));
        return r;
    }
    if (ns.size() > 1) {
        std::string which;
        for (uint64_t n : ns) {
            std::vector<uint64_t> ks;
            for (uint64_t k : manifests[n]) ks.push_back(k);
            for (uint64_t k : records[n])
                if (!manifests[n].count(k)) ks.push_back(k);
            // job_ranges_text needs ascending numbers, and the shards known only by their record
            // were added at the end.
            std::sort(ks.begin(), ks.end());
            which += (which.empty() ? "" : "; ") + std::string("of ") + std::to_string(n) + ": " +
                     job_ranges_text(ks).replace(0, 3, "shard");
        }
        r.errors.push_back("the folder holds shards of different N (" + which +
                           "): they are of different runs, not one set; remove those of the other runs");
        return r;
    }
    r.shards = *ns.begin();
    const uint64_t n = r.shards;

    // The records: one batch, one job count.
    std::map<std::pair<uint64_t, std::string>, std::vector<uint64_t>> batches;  // (jobs, batch) -> shards
    for (uint64_t k = 0; k < n; ++k) {
        const BatchShard s{k, n};
        // Tested before the record, so a shard that never wrote a manifest is listed as missing
        // and adds no error about its record.
        if (!manifests[n].count(k)) {
            r.missing_shards.push_back(k);
            continue;
        }
        const std::string name = shard_record_name(s);
        if (!records[n].count(k)) {
            r.errors.push_back("shard " + std::to_string(k) + " has no " + name +
                               " (a batch writes it before its first job): run the shard again with --resume");
            continue;
        }
        std::ifstream in(path_of(folder, name), std::ios::binary);
        // One byte more than the limit, so that an oversized file gives a text that
        // parse_shard_record refuses as too long, without reading the rest of it. A file that
        // cannot be opened gives an empty text, which is refused as not JSON.
        std::string text(batch_max_record_bytes + 1, '\0');
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(size_t(in.gcount()));
        try {
            const ShardRecord rec = parse_shard_record(text);
            // Catches a record that was copied or renamed to another shard's file name.
            if (!(rec.shard == s)) throw std::runtime_error("it is the record of another shard");
            batches[{rec.jobs, rec.batch}].push_back(k);
        } catch (const std::exception &e) {
            r.errors.push_back("cannot read " + name + ": " + e.what());
        }
    }
    if (batches.size() > 1) {
        std::string which;
        for (const auto &[id, ks] : batches)
            which += (which.empty() ? "" : "; ") + job_ranges_text(ks).replace(0, 3, "shard") + " of " +
                     std::to_string(id.first) + " jobs, batch " + id.second.substr(0, 12);
        r.errors.push_back("the shards are of different job lists (" + which +
                           "): they cannot be joined; render each list into its own folder");
    }
    // batches can be empty without an error when the folder holds records but no manifests: every
    // shard is then in missing_shards.
    if (!r.errors.empty() || batches.empty()) return r;
    r.jobs = batches.begin()->first.first;
    r.batch = batches.begin()->first.second;

    // The lines.
    enum class Done : uint8_t { none, ok, failed, failed_with_file };
    // One entry for each job of the batch, found by its index. After the lines are read the table
    // is not changed again, so the checking threads read it without a lock.
    struct Job {
        Done done = Done::none;
        uint8_t seen = 0;
        uint64_t bytes = 0;
        std::string file, sha256;
    };
    // parse_shard_record held the job count to 1..batch_max_jobs, which limits how much a record
    // can make this allocate.
    std::vector<Job> jobs(size_t(r.jobs));
    r.lines.resize(size_t(r.jobs));
    std::set<uint64_t> duplicates;
    // Counted over all shards together, so one badly damaged manifest can use up the lines that
    // are named; the rest are given as a number after the loop.
    size_t bad_lines = 0;
    constexpr size_t max_told = 10;  // bad lines named one by one
    for (uint64_t k = 0; k < n; ++k) {
        if (!manifests[n].count(k)) continue;
        const std::string name = shard_manifest_name({k, n});
        const fs::path p = path_of(folder, name);
        // A running shard is noted but still read, so the report also shows how far it has come.
        if (still_running(p)) r.running_shards.push_back(k);
        uint64_t line_no = 0;
        const auto bad = [&](const std::string &why) {
            if (bad_lines++ < max_told) r.errors.push_back(name + ", line " + std::to_string(line_no) + ": " + why);
        };
        // Takes in one manifest line. Until a line has passed all its tests the job's entry stays
        // untouched, so a refused line leaves its job open for a later good one, or else listed as
        // not done.
        const auto take = [&](const std::string &text, uint64_t offset) {
            ++line_no;
            nlohmann::json j;
            try {
                j = nlohmann::json::parse(text);
            } catch (const std::exception &) {
                return bad("not JSON");
            }
            if (!j.is_object() || !j.contains("index") || !j["index"].is_number_unsigned())
                return bad("no job's line (no \"index\")");
            const uint64_t index = j["index"].get<uint64_t>();
            if (index >= r.jobs)
                return bad("job " + std::to_string(index) + " is not one of the batch's " + std::to_string(r.jobs));
            // Jobs are dealt out in turn: of 4 shards, shard 1 has the jobs 1, 5, 9 and so on. A
            // line for job 6 in its manifest is therefore refused.
            if (index % n != k) return bad("job " + std::to_string(index) + " is not one of this shard's");
            if (!j.contains("file") || !j["file"].is_string() || !output_name_problem(j["file"].get<std::string>()).empty())
                return bad("job " + std::to_string(index) + " has no usable \"file\"");
            if (!j.contains("status") || !j["status"].is_string()) return bad("job " + std::to_string(index) + " has no \"status\"");
            const std::string status = j["status"].get<std::string>();
            Job &job = jobs[size_t(index)];
            // The first accepted line stays the one in force. A second one only marks the job as
            // recorded twice, and its status, size and digest are not looked at.
            if (job.seen > 0) {
                duplicates.insert(index);
                return;
            }
            const bool written = status == "ok" || status == "silent" || status == "non_finite";
            if (!written && status != "failed" && status != "crashed" && status != "timeout")
                return bad("job " + std::to_string(index) + " has the unknown status " + quoted_text(status, 40));
            if (written && (!j.contains("bytes") || !j["bytes"].is_number_unsigned() || !j.contains("sha256") ||
                            !j["sha256"].is_string() || !is_hex64(j["sha256"].get<std::string>())))
                return bad("job " + std::to_string(index) + " lists its file without a size and SHA-256");
            job.seen = 1;
            job.file = j["file"].get<std::string>();
            // A non_finite job has a file that must match its line, yet it counts as failed. It
            // needs a state of its own to be both checked and reported.
            job.done = !written ? Done::failed : status == "non_finite" ? Done::failed_with_file : Done::ok;
            if (written) {
                job.bytes = j["bytes"].get<uint64_t>();
                job.sha256 = j["sha256"].get<std::string>();
            }
            // The length leaves out the newline, which write_joined_manifest reads as one byte
            // more. The place in lines is the job's index, and that is what puts the joined
            // manifest in job order.
            r.lines[size_t(index)] = {uint32_t(k), uint32_t(text.size()), offset};
        };
        bool torn = false;
        // An overlong line is counted as well, so that the line numbers in later messages still
        // match the file.
        if (!read_lines(p, take, [&](uint64_t) { ++line_no; bad("longer than " + std::to_string(batch_max_manifest_line) + " bytes"); }, torn)) {
            r.errors.push_back("cannot read " + name);
            continue;
        }
        if (torn) r.truncated_shards.push_back(k);
    }
    if (bad_lines > max_told)
        r.errors.push_back(std::to_string(bad_lines - max_told) + " more lines that are not a job's of their shard");
    r.duplicate_jobs.assign(duplicates.begin(), duplicates.end());
    const std::set<uint64_t> absent(r.missing_shards.begin(), r.missing_shards.end());
    std::vector<uint64_t> to_check;
    for (uint64_t i = 0; i < r.jobs; ++i) {
        const Job &job = jobs[size_t(i)];
        if (job.seen == 0) {
            // Job i belongs to shard i % n. With shard 2 of 4 missing, the jobs 2, 6, 10 and so on
            // are covered by the missing shard and not listed one by one.
            if (!absent.count(i % n)) r.missing_jobs.push_back(i);
            continue;
        }
        if (job.done != Done::ok) r.failed_jobs.push_back(i);
        if (job.done == Done::ok || job.done == Done::failed_with_file) to_check.push_back(i);
    }

    // The files, on threads of their own: a large set is mostly reading.
    unsigned threads = options.threads ? options.threads : std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
    // No more threads than files to check, and at least 1 so that an empty list still works.
    threads = unsigned(std::min<size_t>(threads, std::max<size_t>(to_check.size(), 1)));
    std::atomic<size_t> next{0};
    std::mutex m;
    const auto work = [&] {
        // fetch_add gives each place in the list to exactly one thread. A thread stops when the
        // number it draws is past the end, so slow files do not hold up the others' work.
        for (size_t at; (at = next.fetch_add(1)) < to_check.size();) {
            const uint64_t i = to_check[at];
            const Job &job = jobs[size_t(i)];
            OutputProblem p;
            p.index = i;
            p.file = job.file;
            const fs::path f = path_of(folder, job.file);
            std::error_code fec;
            // symlink_status does not follow links, so a symbolic link is reported as not a
            // regular file, even when its target would match.
            const auto st = fs::symlink_status(f, fec);
            // Taken as a problem until shown otherwise: only a matching digest, or a matching size
            // when hashing is off, clears it.
            bool bad = true;
            if (fec || !fs::exists(st)) {
                p.kind = OutputProblem::missing;
            } else if (!fs::is_regular_file(st)) {
                p.kind = OutputProblem::not_a_file;
            } else if (const uint64_t size = fs::file_size(f, fec); fec || size != job.bytes) {
                p.kind = fec ? OutputProblem::unreadable : OutputProblem::wrong_size;
                p.expected_bytes = job.bytes;
                p.bytes = fec ? 0 : size;
                p.detail = fec ? fec.message() : "";
            } else if (options.hash) {
                FileDigest d;
                std::string why;
                if (!digest_file(utf8_of(f), d, &why)) {
                    p.kind = OutputProblem::unreadable;
                    p.detail = why;
                } else if (d.bytes != job.bytes) {
                    // The size is compared again with the bytes the digest covered, as the file
                    // may have changed since file_size looked.
                    p.kind = OutputProblem::wrong_size;
                    p.expected_bytes = job.bytes;
                    p.bytes = d.bytes;
                } else {
                    // The kind is set before the comparison. When the digests agree, p is thrown
                    // away and its kind does not matter.
                    p.kind = OutputProblem::wrong_hash;
                    bad = d.sha256 != job.sha256;
                }
            } else {
                bad = false;
            }
            // Taken only after the file has been read, so that hashing runs in parallel and just
            // the shared result is guarded.
            std::lock_guard<std::mutex> lock(m);
            ++r.checked_outputs;
            if (bad) r.outputs.push_back(std::move(p));
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread does a share of the work too; with one thread nothing
    // is started.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto &t : pool) t.join();
    // The threads finish in no fixed order. Sorting makes the report repeatable and gives
    // job_ranges_text the ascending numbers it needs.
    std::sort(r.outputs.begin(), r.outputs.end(), [](const OutputProblem &a, const OutputProblem &b) { return a.index < b.index; });
    return r;
}

// Passes the lines on unparsed, byte for byte. write is called several times and may already have
// received part of the manifest when this throws, so the caller must not take what it has by then
// for a whole one.
void write_joined_manifest(const ManifestJoin &join, const std::function<void(const char *, size_t)> &write) {
    if (!join.complete()) throw std::logic_error("write_joined_manifest: the set is not complete");
    std::vector<std::ifstream> in(size_t(join.shards));
    std::string out, line;
    for (uint64_t i = 0; i < join.jobs; ++i) {
        const ManifestJoin::Line &l = join.lines[size_t(i)];
        std::ifstream &f = in[l.shard];
        const std::string name = shard_manifest_name({l.shard, join.shards});
        // Each shard's file is opened at its first line and then stays open, because in job order
        // the lines alternate between the shards.
        if (!f.is_open()) f.open(path_of(join.folder, name), std::ios::binary);
        // One byte more than the recorded length takes in the newline. A short read or another
        // last byte means that the recorded offsets no longer fit the file.
        line.resize(size_t(l.length) + 1);
        f.seekg(std::streamoff(l.offset));
        f.read(line.data(), std::streamsize(line.size()));
        if (!f || line.back() != '\n')
            throw std::runtime_error(name + " changed while it was joined: check it again");
        out += line;
        // Collects about 1 MiB before each call of write, which may exceed that by part of a line.
        if (out.size() >= (size_t(1) << 20)) {
            write(out.data(), out.size());
            out.clear();
        }
    }
    if (!out.empty()) write(out.data(), out.size());
}

// Joins neighbouring numbers into runs: 0, 1, 2, 5, 7, 8 gives "jobs 0-2, 5, 7-8". The numbers
// must be ascending and without repeats, since only a step of exactly 1 continues a run.
std::string job_ranges_text(const std::vector<uint64_t> &sorted, size_t max_runs) {
    std::string runs;
    size_t count = 0, told = 0;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
        if (told < max_runs) {
            runs += (told ? ", " : "") + std::to_string(sorted[i]);
            if (j > i) runs += "-" + std::to_string(sorted[j]);
            ++told;
        }
        ++count;
        i = j + 1;
    }
    // Counts the runs left out, not the jobs: with max_runs 2 the example above ends in "(1
    // more)", though that run holds two jobs.
    if (count > told) runs += ", \xE2\x80\xA6 (" + std::to_string(count - told) + " more)";
    return (sorted.size() == 1 ? "job " : "jobs ") + runs;
}

namespace {

// These are the values of "problem" in the JSON report, which programs may compare, while
// problem_text has the wording for people. A new kind needs a case in both and a place in the list
// manifest_join_text goes through, or it is not reported there.
const char *problem_name(OutputProblem::Kind k) {
    switch (k) {
    case OutputProblem::missing: return "missing";
    case OutputProblem::not_a_file: return "not_a_file";
    case OutputProblem::wrong_size: return "wrong_size";
    case OutputProblem::wrong_hash: return "wrong_hash";
    case OutputProblem::unreadable: return "unreadable";
    }
    return "";
}

const char *problem_text(OutputProblem::Kind k) {
    switch (k) {
    case OutputProblem::missing: return "missing";
    case OutputProblem::not_a_file: return "not a regular file";
    case OutputProblem::wrong_size: return "not the size recorded";
    case OutputProblem::wrong_hash: return "not the SHA-256 recorded";
    case OutputProblem::unreadable: return "cannot be read";
    }
    return "";
}

std::string shard_list(const std::vector<uint64_t> &ks) {
    // Replaces the leading "job", so "jobs 0-2" becomes "shards 0-2" and "job 1" becomes "shard
    // 1". It relies on job_ranges_text starting with that word.
    return job_ranges_text(ks).replace(0, 3, "shard");
}

}  // namespace

std::string manifest_join_text(const ManifestJoin &j, const std::string &written) {
    std::string t;
    const auto say = [&](const std::string &line) { t += "manifest: " + line + "\n"; };
    // shards is still 0 when the folder held no shard files or several N, and jobs is 0 when the
    // records gave no common count. The heading leaves out what is not known.
    if (j.shards > 0) {
        std::string head = std::to_string(j.shards) + " shard" + (j.shards == 1 ? "" : "s");
        if (j.jobs > 0) head += " of a batch of " + std::to_string(j.jobs) + " jobs";
        say(head + " in " + printable(j.folder));
    }
    for (const auto &e : j.errors) say("error: " + printable(e));
    if (!j.missing_shards.empty())
        say("missing: " + shard_list(j.missing_shards) + " (no manifest." +
            std::to_string(j.missing_shards.front()) + "-of-" + std::to_string(j.shards) + ".jsonl)");
    if (!j.running_shards.empty()) say("still running: " + shard_list(j.running_shards));
    if (!j.truncated_shards.empty())
        say("cut short: the manifest of " + shard_list(j.truncated_shards) +
            " ends in a partial line (its run was stopped while writing it): run it again with --resume");
    if (!j.missing_jobs.empty()) say("not done: " + job_ranges_text(j.missing_jobs) + " (no line)");
    if (!j.duplicate_jobs.empty())
        say("recorded twice: " + job_ranges_text(j.duplicate_jobs) +
            " (a shard whose run did not finish): run it again with --resume");
    if (!j.failed_jobs.empty()) say("failed: " + job_ranges_text(j.failed_jobs));
    for (const auto kind : {OutputProblem::missing, OutputProblem::not_a_file, OutputProblem::wrong_size,
                            OutputProblem::wrong_hash, OutputProblem::unreadable}) {
        std::vector<uint64_t> ix;
        const OutputProblem *first = nullptr;
        for (const auto &p : j.outputs)
            if (p.kind == kind) {
                ix.push_back(p.index);
                // outputs is sorted by index, so the file quoted as the example is the one of the
                // lowest job number.
                if (!first) first = &p;
            }
        if (ix.empty()) continue;
        std::string line = std::string("file ") + problem_text(kind) + ": " + job_ranges_text(ix) + " (" +
                           quoted_text(first->file) + (ix.size() > 1 ? ", ..." : "");
        if (kind == OutputProblem::wrong_size)
            line += ": " + std::to_string(first->bytes) + " bytes, not " + std::to_string(first->expected_bytes);
        if (!first->detail.empty()) line += ": " + first->detail;
        say(line + ")");
    }
    // Left out when there are errors, since the files may then have been checked in part or not at
    // all.
    if (j.shards > 0 && j.errors.empty())
        say(std::to_string(j.checked_outputs) + " files checked (" + (j.hashed ? "size and SHA-256" : "size only") +
            "), " + std::to_string(j.outputs.size()) + " do not match");
    if (!written.empty()) say("joined into " + printable(written));
    else say("not joined: the set is not complete");
    say(j.ok() ? "complete" : "incomplete");
    return t;
}

ojson manifest_join_json(const ManifestJoin &j, const std::string &written) {
    // Gives runs as pairs of first and last, both included: 0, 1, 2, 5 becomes [[0,2],[5,5]].
    // Unlike job_ranges_text it shortens nothing, so a program gets the full list.
    const auto ranges = [](const std::vector<uint64_t> &v) {
        ojson a = ojson::array();
        for (size_t i = 0; i < v.size();) {
            size_t e = i;
            while (e + 1 < v.size() && v[e + 1] == v[e] + 1) ++e;
            a.push_back(ojson::array({v[i], v[e]}));
            i = e + 1;
        }
        return a;
    };
    ojson o;
    o["folder"] = j.folder;
    o["complete"] = j.ok();
    // null stands for "not joined" and, for "batch" below, for "not known", so a reader need not
    // treat an empty string as a special case.
    o["joined"] = written.empty() ? ojson(nullptr) : ojson(written);
    o["shards"] = j.shards;
    o["jobs"] = j.jobs;
    o["batch"] = j.batch.empty() ? ojson(nullptr) : ojson(j.batch);
    o["hashed"] = j.hashed;
    o["errors"] = j.errors;
    o["missing_shards"] = j.missing_shards;
    o["running_shards"] = j.running_shards;
    o["truncated_shards"] = j.truncated_shards;
    o["missing_jobs"] = ranges(j.missing_jobs);
    o["duplicate_jobs"] = ranges(j.duplicate_jobs);
    o["failed_jobs"] = ranges(j.failed_jobs);
    o["checked_files"] = j.checked_outputs;
    ojson files = ojson::array();
    for (const auto &p : j.outputs) {
        ojson f;
        f["index"] = p.index;
        f["file"] = p.file;
        f["problem"] = problem_name(p.kind);
        // Sizes are given for this kind only, because the other kinds have no measured size to set
        // against the recorded one.
        if (p.kind == OutputProblem::wrong_size) {
            f["bytes"] = p.bytes;
            f["expected_bytes"] = p.expected_bytes;
        }
        if (!p.detail.empty()) f["detail"] = p.detail;
        files.push_back(f);
    }
    o["mismatched_files"] = files;
    return o;
}

}  // namespace torvu::host
