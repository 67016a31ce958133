#pragma once

// ZIP archives of the data tools: listing, unpacking into a new folder and packing into a new file.
// The limits and the safe-name rule are checked here, before anything is written.

#include <cstdint>
#include <string_view>

#include "files/data_tools.hpp"

namespace nuvra::archive {

inline constexpr std::uint64_t kMaxEntries = 20'000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 21'474'836'480;  // 20 GiB
inline constexpr std::uint64_t kMaxPackedFiles = 20'000;

// True when the stored entry name stays inside the folder it is unpacked into: no U+0000, not rooted
// at "/", and no ".." that climbs above the start. A backslash is an ordinary character.
bool safe_entry_name(std::string_view name);

DataToolResult<DataToolOutput> list(const FileToolService& files, const DataToolRequest& request);
DataToolResult<DataToolOutput> extract(const FileToolService& files, const DataToolRequest& request);
DataToolResult<DataToolOutput> create(const FileToolService& files, const DataToolRequest& request);

}  // namespace nuvra::archive
