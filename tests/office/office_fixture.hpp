#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <zip.h>

namespace nuvra::office_test {

// The entries of a ZIP file in stored order, with their bytes.
struct ZipEntry {
    std::string name;
    std::string bytes;
    std::uint16_t method = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
};

inline std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
    std::vector<ZipEntry> entries;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) return entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        ZipEntry entry;
        entry.name = stat.name;
        entry.method = stat.comp_method;
        entry.bytes.resize(stat.size);
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, entry.bytes.data(), stat.size);
        zip_fclose(file);
        // The local MS-DOS time as stored, not as mktime reads it.
        const std::tm* local = std::localtime(&stat.mtime);
        entry.dos_date = static_cast<std::uint16_t>(((local->tm_year - 80) << 9) | ((local->tm_mon + 1) << 5) | local->tm_mday);
        entry.dos_time = static_cast<std::uint16_t>((local->tm_hour << 11) | (local->tm_min << 5) | (local->tm_sec / 2));
        entries.push_back(std::move(entry));
    }
    zip_close(archive);
    return entries;
}

inline std::map<std::string, std::string> zip_parts(const std::filesystem::path& path) {
    std::map<std::string, std::string> parts;
    for (auto& entry : read_zip(path)) parts.emplace(entry.name, std::move(entry.bytes));
    return parts;
}

}  // namespace nuvra::office_test
