// What refuse_same_files decides, apart from how each platform names a
// file: `output_identity(path)` is the file an output would become (an
// existing file, or a new name in a known folder), `file_identity(path)`
// the file an input names; identities compare equal when they are one
// file. Internal to this part.
#pragma once

#include <files/output_file.h>

#include <string>
#include <utility>
#include <vector>

namespace torvu::host::same_files {

template <class OutputIdentity, class FileIdentity>
void refuse(const std::vector<std::pair<std::string, std::string>> &inputs,
            const std::vector<std::pair<std::string, std::string>> &outputs, OutputIdentity output_identity,
            FileIdentity file_identity) {
    using Identity = decltype(output_identity(std::string()));
    std::vector<std::pair<const std::pair<std::string, std::string> *, Identity>> outs;
    for (const auto &o : outputs)
        if (!o.second.empty()) outs.emplace_back(&o, output_identity(o.second));
    for (const auto &[o, oid] : outs) {
        for (const auto &in : inputs) {
            if (in.second.empty() || in.second == "-") continue;
            if (file_identity(in.second) == oid)
                throw SameFileError(o->first + " " + o->second + " is the same file as " + in.first + " " +
                                    in.second + "; writing it would destroy that input");
        }
    }
    for (size_t i = 0; i < outs.size(); ++i)
        for (size_t j = i + 1; j < outs.size(); ++j)
            if (outs[i].second == outs[j].second)
                throw SameFileError(outs[i].first->first + " " + outs[i].first->second + " and " +
                                    outs[j].first->first + " " + outs[j].first->second +
                                    " name the same file");
}

}  // namespace torvu::host::same_files
