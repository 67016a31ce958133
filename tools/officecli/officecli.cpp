// officecli: our own Office command-line program for presentations. It builds a PresentationML package
// step by step, one run per step, and leaves a valid package after every run:
//
//   officecli create FILE
//   officecli add FILE / --type slide [--prop background=RRGGBB]
//   officecli add FILE /slide[N] --type shape|picture --prop key=value ...
//   officecli validate FILE --json       prints {"valid":…,"errors":[…]}
//   officecli close FILE
//
// Positions and sizes take "in", "pt", "cm" or "emu" (a bare number is EMU); point values take "pt" or a
// bare number. Vertical tabs in a text become line breaks; characters XML forbids are dropped. Media are
// named and typed by their content. Anything unknown exits with status 1 and a reason on standard error.
//
// Test hooks: NUVRA_OFFICECLI_STANDIN_LOG=<file> appends {"argv":[…],"env":{…}} per run;
// NUVRA_OFFICECLI_STANDIN_FAIL=<command>[:<n>] fails that command's run (its n-th, counted in the log);
// NUVRA_OFFICECLI_STANDIN_HANG=<command> sleeps in that command until killed.

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace {

constexpr std::string_view kVersion = "1.0.146";
constexpr long long kSlideWidth = 12192000;  // 13.333 in
constexpr long long kSlideHeight = 6858000;  // 7.5 in

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& reason) { throw Failure(reason); }

// --- JSON for the log and the validate report -------------------------------------------------------

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

constexpr const char* kLoggedEnv[] = {"OFFICECLI_SKIP_UPDATE", "OFFICECLI_NO_AUTO_INSTALL",
                                      "OFFICECLI_RESIDENT_FLUSH", "DOTNET_BUNDLE_EXTRACT_BASE_DIR"};

std::string log_line(const std::vector<std::string>& args) {
    std::string line = "{\"argv\":[";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + json_string(args[i]);
    line += "],\"env\":{";
    for (std::size_t i = 0; i < std::size(kLoggedEnv); ++i) {
        const char* value = std::getenv(kLoggedEnv[i]);
        line += (i ? "," : "") + json_string(kLoggedEnv[i]) + ":" + (value ? json_string(value) : "null");
    }
    return line + "}}\n";
}

// Earlier runs of `command` in the log.
int logged_runs(const char* log, std::string_view command) {
    std::ifstream in(log);
    const std::string marker = "{\"argv\":[" + json_string(command) + ",";
    int runs = 0;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(marker)) ++runs;
    return runs;
}

void test_hooks(const std::vector<std::string>& args) {
    const std::string command = args.empty() ? "" : args[0];
    const char* log = std::getenv("NUVRA_OFFICECLI_STANDIN_LOG");
    int earlier = 0;
    if (log) {
        earlier = logged_runs(log, command);
        const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            const std::string line = log_line(args);
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    if (const char* fault = std::getenv("NUVRA_OFFICECLI_STANDIN_FAIL")) {
        std::string_view spec = fault;
        int nth = 0;
        if (const auto colon = spec.find(':'); colon != std::string_view::npos) {
            nth = std::atoi(std::string(spec.substr(colon + 1)).c_str());
            spec = spec.substr(0, colon);
        }
        if (spec == command && (nth == 0 || nth == earlier + 1)) fail("stand-in failure requested for " + command);
    }
    if (const char* hang = std::getenv("NUVRA_OFFICECLI_STANDIN_HANG"); hang && command == hang)
        for (;;) ::pause();
}

// --- The package in memory ----------------------------------------------------------------------

struct Package {
    std::vector<std::pair<std::string, std::string>> parts;  // in archive order

    std::string* find(std::string_view name) {
        for (auto& [part, bytes] : parts)
            if (part == name) return &bytes;
        return nullptr;
    }
    std::string& at(std::string_view name) {
        std::string* bytes = find(name);
        if (!bytes) fail("package part is missing: " + std::string(name));
        return *bytes;
    }
    void put(std::string name, std::string bytes) {
        if (std::string* existing = find(name)) *existing = std::move(bytes);
        else parts.emplace_back(std::move(name), std::move(bytes));
    }
};

Package read_package(const std::string& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) {
        zip_error_t z;
        zip_error_init_with_code(&z, error);
        const std::string reason = zip_error_strerror(&z);
        zip_error_fini(&z);
        fail("cannot open " + path + ": " + reason);
    }
    Package package;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_file_t* file = nullptr;
        if (zip_stat_index(archive, i, 0, &stat) != 0 || !(file = zip_fopen_index(archive, i, 0))) {
            zip_discard(archive);
            fail("cannot read " + path);
        }
        std::string bytes(stat.size, '\0');
        const zip_int64_t read = zip_fread(file, bytes.data(), stat.size);
        zip_fclose(file);
        if (read != static_cast<zip_int64_t>(stat.size)) {
            zip_discard(archive);
            fail("cannot read " + path);
        }
        package.parts.emplace_back(stat.name, std::move(bytes));
    }
    zip_discard(archive);
    return package;
}

// Written beside the file and renamed over it, so a failed write leaves the earlier package.
void write_package(const std::string& path, const Package& package) {
    const std::string temp = path + ".officecli-tmp";
    std::remove(temp.c_str());
    int error = 0;
    zip_t* archive = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!archive) fail("cannot write " + path);
    for (const auto& [name, bytes] : package.parts) {
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            if (source) zip_source_free(source);
            zip_discard(archive);
            std::remove(temp.c_str());
            fail("cannot write " + path);
        }
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        std::remove(temp.c_str());
        fail("cannot write " + path);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        fail("cannot write " + path);
    }
}

pugi::xml_document parse_part(Package& package, std::string_view name) {
    pugi::xml_document doc;
    const std::string& bytes = package.at(name);
    if (!doc.load_buffer(bytes.data(), bytes.size())) fail("package part is not XML: " + std::string(name));
    return doc;
}

std::string xml_text(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kNsA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kNsR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kNsP = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kTypeBase = "application/vnd.openxmlformats-officedocument.presentationml.";

std::string namespaces() {
    return std::string(" xmlns:a=\"") + std::string(kNsA) + "\" xmlns:r=\"" + std::string(kNsR) + "\" xmlns:p=\"" +
           std::string(kNsP) + "\"";
}

std::string empty_package_part(std::string_view name) {
    const std::string ns = namespaces();
    const std::string d(kDeclaration);
    const std::string rel(kRelBase);
    if (name == "[Content_Types].xml")
        return d +
               R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
               R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
               R"(<Default Extension="xml" ContentType="application/xml"/>)"
               R"(<Override PartName="/ppt/presentation.xml" ContentType=")" + std::string(kTypeBase) + R"(presentation.main+xml"/>)"
               R"(<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType=")" + std::string(kTypeBase) + R"(slideMaster+xml"/>)"
               R"(<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType=")" + std::string(kTypeBase) + R"(slideLayout+xml"/>)"
               R"(<Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)"
               "</Types>";
    if (name == "_rels/.rels")
        return d + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                   R"(<Relationship Id="rId1" Type=")" + rel + R"(officeDocument" Target="ppt/presentation.xml"/>)"
                   "</Relationships>";
    if (name == "ppt/presentation.xml")
        return d + "<p:presentation" + ns + R"( saveSubsetFonts="1">)"
                   R"(<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>)"
                   R"(<p:sldIdLst/>)"
                   R"(<p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/>)"
                   "</p:presentation>";
    if (name == "ppt/_rels/presentation.xml.rels")
        return d + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                   R"(<Relationship Id="rId1" Type=")" + rel + R"(slideMaster" Target="slideMasters/slideMaster1.xml"/>)"
                   R"(<Relationship Id="rId2" Type=")" + rel + R"(theme" Target="theme/theme1.xml"/>)"
                   "</Relationships>";
    const std::string tree =
        R"(<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
        R"(<p:grpSpPr/></p:spTree></p:cSld>)";
    if (name == "ppt/slideMasters/slideMaster1.xml")
        return d + "<p:sldMaster" + ns + ">" + tree +
               R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" )"
               R"(accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>)"
               R"(<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>)";
    if (name == "ppt/slideMasters/_rels/slideMaster1.xml.rels")
        return d + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                   R"(<Relationship Id="rId1" Type=")" + rel + R"(slideLayout" Target="../slideLayouts/slideLayout1.xml"/>)"
                   R"(<Relationship Id="rId2" Type=")" + rel + R"(theme" Target="../theme/theme1.xml"/>)"
                   "</Relationships>";
    if (name == "ppt/slideLayouts/slideLayout1.xml")
        return d + "<p:sldLayout" + ns + R"( type="blank" preserve="1">)" + tree +
               R"(<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>)";
    if (name == "ppt/slideLayouts/_rels/slideLayout1.xml.rels")
        return d + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                   R"(<Relationship Id="rId1" Type=")" + rel + R"(slideMaster" Target="../slideMasters/slideMaster1.xml"/>)"
                   "</Relationships>";
    // The theme: colours, fonts and formats, the least a reader accepts.
    std::string colors;
    const std::pair<const char*, const char*> scheme[] = {
        {"dk1", "000000"},     {"lt1", "FFFFFF"},     {"dk2", "1F2937"},     {"lt2", "F3F4F6"},
        {"accent1", "2563EB"}, {"accent2", "16A34A"}, {"accent3", "F59E0B"}, {"accent4", "DC2626"},
        {"accent5", "7C3AED"}, {"accent6", "0891B2"}, {"hlink", "2563EB"},   {"folHlink", "7C3AED"}};
    for (const auto& [slot, rgb] : scheme)
        colors += std::string("<a:") + slot + "><a:srgbClr val=\"" + rgb + "\"/></a:" + slot + ">";
    const std::string fill = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
    const std::string line = R"(<a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)";
    return d + R"(<a:theme xmlns:a=")" + std::string(kNsA) + R"(" name="Nuvra">)"
           R"(<a:themeElements><a:clrScheme name="Nuvra">)" + colors + "</a:clrScheme>"
           R"(<a:fontScheme name="Nuvra"><a:majorFont><a:latin typeface="Microsoft YaHei"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>)"
           R"(<a:minorFont><a:latin typeface="Microsoft YaHei"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>)"
           R"(<a:fmtScheme name="Nuvra"><a:fillStyleLst>)" + fill + fill + fill + "</a:fillStyleLst>"
           "<a:lnStyleLst>" + line + line + line + "</a:lnStyleLst>"
           "<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
           "<a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>"
           "<a:bgFillStyleLst>" + fill + fill + fill + "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
}

constexpr std::string_view kFixedParts[] = {
    "[Content_Types].xml",
    "_rels/.rels",
    "ppt/presentation.xml",
    "ppt/_rels/presentation.xml.rels",
    "ppt/slideMasters/slideMaster1.xml",
    "ppt/slideMasters/_rels/slideMaster1.xml.rels",
    "ppt/slideLayouts/slideLayout1.xml",
    "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
    "ppt/theme/theme1.xml",
};

// --- Values ---------------------------------------------------------------------------------------

double number(std::string_view text, const std::string& what) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        fail("invalid number for " + what + ": " + std::string(text));
    return value;
}

long long emu(std::string_view text, const std::string& what) {
    struct Unit {
        std::string_view suffix;
        double factor;
    };
    for (const Unit unit : {Unit{"emu", 1}, Unit{"in", 914400}, Unit{"pt", 12700}, Unit{"cm", 360000}})
        if (text.ends_with(unit.suffix))
            return std::llround(number(text.substr(0, text.size() - unit.suffix.size()), what) * unit.factor);
    return std::llround(number(text, what));
}

double points(std::string_view text, const std::string& what) {
    if (text.ends_with("pt")) text.remove_suffix(2);
    return number(text, what);
}

std::string color(std::string_view text) {
    if (text.size() != 6 || !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        fail("invalid colour: " + std::string(text));
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(separator, from);
        out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// Drops what XML 1.0 cannot hold: C0 controls other than tab, line feed and carriage return, and
// byte sequences that are not UTF-8.
std::string xml_safe(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            ++i;
            continue;
        }
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) valid = false;
        if (!valid) {
            ++i;
            continue;
        }
        if (length == 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        if (length == 3 && c == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            static_cast<unsigned char>(text[i + 2]) >= 0xBE) {  // U+FFFE, U+FFFF
            i += 3;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

struct Media {
    std::string extension;
    std::string content_type;
};

std::optional<Media> sniff(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return Media{"png", "image/png"};
    if (bytes.starts_with("\xFF\xD8\xFF")) return Media{"jpeg", "image/jpeg"};
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return Media{"gif", "image/gif"};
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return Media{"webp", "image/webp"};
    if (bytes.starts_with("BM")) return Media{"bmp", "image/bmp"};
    return std::nullopt;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// --- Package edits --------------------------------------------------------------------------------

std::string slide_part(int number) { return "ppt/slides/slide" + std::to_string(number) + ".xml"; }
std::string slide_rels(int number) { return "ppt/slides/_rels/slide" + std::to_string(number) + ".xml.rels"; }

int slide_count(Package& package) {
    int count = 0;
    while (package.find(slide_part(count + 1))) ++count;
    return count;
}

void add_override(Package& package, const std::string& part, const std::string& type) {
    pugi::xml_document types = parse_part(package, "[Content_Types].xml");
    pugi::xml_node override = types.child("Types").append_child("Override");
    override.append_attribute("PartName") = ("/" + part).c_str();
    override.append_attribute("ContentType") = type.c_str();
    package.put("[Content_Types].xml", xml_text(types));
}

void ensure_default(Package& package, const Media& media) {
    pugi::xml_document types = parse_part(package, "[Content_Types].xml");
    pugi::xml_node root = types.child("Types");
    for (pugi::xml_node entry : root.children("Default"))
        if (media.extension == entry.attribute("Extension").value()) return;
    pugi::xml_node entry = root.prepend_child("Default");
    entry.append_attribute("Extension") = media.extension.c_str();
    entry.append_attribute("ContentType") = media.content_type.c_str();
    package.put("[Content_Types].xml", xml_text(types));
}

// Adds a relationship to a rels part and answers its id.
std::string add_relationship(Package& package, const std::string& rels, std::string_view type, const std::string& target) {
    pugi::xml_document doc = parse_part(package, rels);
    pugi::xml_node root = doc.child("Relationships");
    int next = 1;
    for (pugi::xml_node rel : root.children("Relationship")) {
        const std::string id = rel.attribute("Id").value();
        if (id.starts_with("rId")) next = std::max(next, std::atoi(id.c_str() + 3) + 1);
    }
    const std::string id = "rId" + std::to_string(next);
    pugi::xml_node rel = root.append_child("Relationship");
    rel.append_attribute("Id") = id.c_str();
    rel.append_attribute("Type") = (std::string(kRelBase) + std::string(type)).c_str();
    rel.append_attribute("Target") = target.c_str();
    package.put(rels, xml_text(doc));
    return id;
}

void add_slide(Package& package, const std::map<std::string, std::string>& props) {
    std::string background;
    for (const auto& [key, value] : props) {
        if (key == "background") background = color(value);
        else fail("unknown slide property: " + key);
    }
    const int number = slide_count(package) + 1;
    const std::string bg = background.empty() ? std::string()
                                              : "<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"" + background +
                                                    "\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>";
    package.put(slide_part(number),
                std::string(kDeclaration) + "<p:sld" + namespaces() + "><p:cSld>" + bg +
                    R"(<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
                    R"(<p:grpSpPr/></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)");
    package.put(slide_rels(number),
                std::string(kDeclaration) +
                    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                    R"(<Relationship Id="rId1" Type=")" + std::string(kRelBase) +
                    R"(slideLayout" Target="../slideLayouts/slideLayout1.xml"/></Relationships>)");
    add_override(package, slide_part(number), std::string(kTypeBase) + "slide+xml");
    const std::string rid = add_relationship(package, "ppt/_rels/presentation.xml.rels", "slide",
                                             "slides/slide" + std::to_string(number) + ".xml");
    pugi::xml_document presentation = parse_part(package, "ppt/presentation.xml");
    pugi::xml_node list = presentation.child("p:presentation").child("p:sldIdLst");
    pugi::xml_node id = list.append_child("p:sldId");
    id.append_attribute("id") = 255 + number;
    id.append_attribute("r:id") = rid.c_str();
    package.put("ppt/presentation.xml", xml_text(presentation));
}

// A media part named by its content and the slide's relationship to it.
std::string add_media(Package& package, int slide, const std::string& path) {
    std::string bytes = read_file(path);
    const std::optional<Media> media = sniff(bytes);
    if (!media) fail("unsupported image format: " + path);
    int index = 1;
    for (const auto& [name, _] : package.parts)
        if (name.starts_with("ppt/media/")) ++index;
    const std::string name = "image" + std::to_string(index) + "." + media->extension;
    package.put("ppt/media/" + name, std::move(bytes));
    ensure_default(package, *media);
    return add_relationship(package, slide_rels(slide), "image", "../media/" + name);
}

struct Element {
    std::map<std::string, std::string> props;
    std::vector<std::string> used;

    std::optional<std::string> take(const std::string& key) {
        const auto found = props.find(key);
        if (found == props.end()) return std::nullopt;
        std::string value = found->second;
        props.erase(found);
        return value;
    }
};

void append_xml(pugi::xml_node parent, const std::string& fragment) {
    pugi::xml_document doc;
    const std::string wrapped = "<w" + namespaces() + ">" + fragment + "</w>";
    if (!doc.load_buffer(wrapped.data(), wrapped.size())) fail("cannot build the element");
    for (pugi::xml_node child : doc.first_child().children()) parent.append_copy(child);
}

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string attr(std::string_view name, const std::string& value) {
    return " " + std::string(name) + "=\"" + escaped(xml_safe(value)) + "\"";
}

std::string rect_children(std::string_view tag, std::string_view value, bool thousandths_of_percent) {
    const auto parts = split(value, ',');
    if (parts.size() != 4) fail("invalid rectangle: " + std::string(value));
    const char* names[] = {"l", "t", "r", "b"};
    std::string out = "<a:" + std::string(tag);
    for (int i = 0; i < 4; ++i) {
        const double v = number(parts[static_cast<std::size_t>(i)], std::string(tag));
        out += " " + std::string(names[i]) + "=\"" + std::to_string(std::llround(thousandths_of_percent ? v : v * 1000)) + "\"";
    }
    return out + "/>";
}

std::string geometry_xml(Element& e) {
    const std::string geometry = e.take("geometry").value_or("rect");
    if (geometry != "rect" && geometry != "roundRect" && geometry != "round2SameRect" && geometry != "ellipse")
        fail("unknown geometry: " + geometry);
    std::string guides;
    if (auto adj = e.take("adj")) {
        for (std::string_view guide : split(*adj, ',')) {
            const auto colon = guide.find(':');
            if (colon == std::string_view::npos) fail("invalid adj: " + *adj);
            guides += "<a:gd" + attr("name", std::string(guide.substr(0, colon))) +
                      attr("fmla", std::string(guide.substr(colon + 1))) + "/>";
        }
    }
    return "<a:prstGeom prst=\"" + geometry + "\"><a:avLst>" + guides + "</a:avLst></a:prstGeom>";
}

std::string xfrm(Element& e) {
    const auto need = [&](const char* key) {
        auto value = e.take(key);
        if (!value) fail(std::string("missing property: ") + key);
        return emu(*value, key);
    };
    const long long x = need("x"), y = need("y"), cx = need("width"), cy = need("height");
    if (cx <= 0 || cy <= 0) fail("width and height must be positive");
    return "<a:xfrm><a:off x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"/><a:ext cx=\"" +
           std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"/></a:xfrm>";
}

std::string alpha(Element& e, std::string_view tag) {
    auto opacity = e.take("opacity");
    if (!opacity) return {};
    const double value = number(*opacity, "opacity");
    if (value < 0 || value > 1) fail("opacity must lie from 0 to 1");
    return "<a:" + std::string(tag) + " " + (tag == "alpha" ? "val" : "amt") + "=\"" +
           std::to_string(std::llround(value * 100000)) + "\"/>";
}

std::string line_xml(Element& e) {
    auto line = e.take("line");
    if (!line) return "<a:ln><a:noFill/></a:ln>";
    const auto parts = split(*line, ':');
    if (parts.size() > 2) fail("invalid line: " + *line);
    std::string width;
    if (parts.size() == 2) width = " w=\"" + std::to_string(std::llround(points(parts[1], "line") * 12700)) + "\"";
    return "<a:ln" + width + "><a:solidFill><a:srgbClr val=\"" + color(parts[0]) + "\"/></a:solidFill></a:ln>";
}

std::string text_body(Element& e) {
    std::string body_attrs = " wrap=\"square\" rtlCol=\"0\"";
    if (auto margin = e.take("margin")) {
        const auto parts = split(*margin, ',');
        if (parts.size() != 4) fail("invalid margin: " + *margin);
        const char* names[] = {"lIns", "tIns", "rIns", "bIns"};
        for (int i = 0; i < 4; ++i)
            body_attrs += " " + std::string(names[i]) + "=\"" +
                          std::to_string(std::llround(points(parts[static_cast<std::size_t>(i)], "margin") * 12700)) + "\"";
    }
    const std::string valign = e.take("valign").value_or("top");
    if (valign != "top" && valign != "middle" && valign != "bottom") fail("unknown valign: " + valign);
    body_attrs += std::string(" anchor=\"") + (valign == "top" ? "t" : valign == "middle" ? "ctr" : "b") + "\"";
    const std::string auto_fit = e.take("autoFit").value_or("none");
    if (auto_fit != "none" && auto_fit != "shape" && auto_fit != "normal") fail("unknown autoFit: " + auto_fit);
    const std::string fit = auto_fit == "shape" ? "<a:spAutoFit/>" : auto_fit == "normal" ? "<a:normAutofit/>" : "";

    std::string paragraph_props;
    const std::string align = e.take("align").value_or("left");
    if (align != "left" && align != "center" && align != "right" && align != "justify") fail("unknown align: " + align);
    paragraph_props += std::string(" algn=\"") + (align == "left" ? "l" : align == "center" ? "ctr" : align == "right" ? "r" : "just") + "\"";
    std::string spacing;
    if (auto line_spacing = e.take("lineSpacing")) {
        std::string_view value = *line_spacing;
        if (!value.ends_with("x")) fail("invalid lineSpacing: " + *line_spacing);
        value.remove_suffix(1);
        spacing += "<a:lnSpc><a:spcPct val=\"" + std::to_string(std::llround(number(value, "lineSpacing") * 100000)) + "\"/></a:lnSpc>";
    }
    for (const auto& [key, tag] : {std::pair{"spaceBefore", "spcBef"}, std::pair{"spaceAfter", "spcAft"}})
        if (auto value = e.take(key))
            spacing += "<a:" + std::string(tag) + "><a:spcPts val=\"" +
                       std::to_string(std::llround(points(*value, key) * 100)) + "\"/></a:" + tag + ">";

    std::string run_attrs = " lang=\"zh-CN\"";
    if (auto size = e.take("size")) run_attrs += " sz=\"" + std::to_string(std::llround(points(*size, "size") * 100)) + "\"";
    if (auto bold = e.take("bold")) {
        if (*bold != "true" && *bold != "false") fail("invalid bold: " + *bold);
        run_attrs += std::string(" b=\"") + (*bold == "true" ? "1" : "0") + "\"";
    }
    if (auto spc = e.take("spacing")) run_attrs += " spc=\"" + std::to_string(std::llround(points(*spc, "spacing") * 100)) + "\"";
    std::string run_children;
    if (auto c = e.take("color")) run_children += "<a:solidFill><a:srgbClr val=\"" + color(*c) + "\"/></a:solidFill>";
    const std::string font = e.take("font").value_or("Microsoft YaHei");
    run_children += "<a:latin" + attr("typeface", font) + "/>";
    run_children += "<a:ea" + attr("typeface", e.take("font.ea").value_or(font)) + "/>";
    const std::string run_props = "<a:rPr" + run_attrs + ">" + run_children + "</a:rPr>";

    // Vertical tabs, carriage returns and line feeds are line breaks within one paragraph.
    std::string raw = e.take("text").value_or("");
    std::replace(raw.begin(), raw.end(), '\v', '\n');
    const std::string text = xml_safe(raw);
    std::string runs;
    std::string line;
    const auto flush = [&] {
        if (line.empty()) return;
        runs += "<a:r>" + run_props + "<a:t>" + escaped(line) + "</a:t></a:r>";
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\v' || c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            flush();
            runs += "<a:br>" + run_props + "</a:br>";
        } else {
            line.push_back(c);
        }
    }
    flush();
    return "<p:txBody><a:bodyPr" + body_attrs + ">" + fit + "</a:bodyPr><a:lstStyle/><a:p><a:pPr" + paragraph_props + ">" +
           spacing + "</a:pPr>" + runs + "<a:endParaRPr" + run_attrs + "/></a:p></p:txBody>";
}

void add_element(Package& package, int slide, const std::string& type, Element e) {
    if (slide < 1 || !package.find(slide_part(slide))) fail("no such slide: " + std::to_string(slide));
    pugi::xml_document doc = parse_part(package, slide_part(slide));
    pugi::xml_node tree = doc.child("p:sld").child("p:cSld").child("p:spTree");
    int next_id = 2;
    for (pugi::xml_node node : tree.children())
        if (pugi::xml_node nv = node.first_child(); nv)
            next_id = std::max(next_id, nv.child("p:cNvPr").attribute("id").as_int() + 1);
    const std::string name = e.take("name").value_or(type + " " + std::to_string(next_id));
    const std::string id = std::to_string(next_id);

    std::string xml;
    if (type == "shape") {
        const std::string box = xfrm(e);
        const std::string geometry = geometry_xml(e);
        std::string fill = "<a:noFill/>";
        if (auto image = e.take("image")) {
            const std::string rid = add_media(package, slide, *image);
            std::string source;
            if (auto src_rect = e.take("srcRect")) source = rect_children("srcRect", *src_rect, true);
            std::string fill_rect = "<a:fillRect/>";
            if (auto value = e.take("fillRect")) fill_rect = rect_children("fillRect", *value, true);
            fill = "<a:blipFill rotWithShape=\"1\"><a:blip r:embed=\"" + rid + "\"/>" + source + "<a:stretch>" +
                   fill_rect + "</a:stretch></a:blipFill>";
        } else if (auto fill_color = e.take("fill")) {
            fill = "<a:solidFill><a:srgbClr val=\"" + color(*fill_color) + "\">" + alpha(e, "alpha") + "</a:srgbClr></a:solidFill>";
        }
        e.take("opacity");
        const std::string line = line_xml(e);
        const bool has_text = e.props.contains("text");
        const std::string body = has_text ? text_body(e) : std::string();
        xml = "<p:sp><p:nvSpPr><p:cNvPr id=\"" + id + "\"" + attr("name", xml_safe(name)) + "/><p:cNvSpPr" +
              (has_text ? " txBox=\"1\"" : "") + "/><p:nvPr/></p:nvSpPr><p:spPr>" + box + geometry + fill + line +
              "</p:spPr>" + body + "</p:sp>";
    } else if (type == "picture") {
        const std::string box = xfrm(e);
        auto src = e.take("src");
        if (!src) fail("missing property: src");
        const std::string rid = add_media(package, slide, *src);
        std::string crop;
        if (auto value = e.take("crop")) crop = rect_children("srcRect", *value, false);
        const std::string amount = alpha(e, "alphaModFix");
        const std::string alt = xml_safe(e.take("alt").value_or(""));
        xml = "<p:pic><p:nvPicPr><p:cNvPr id=\"" + id + "\"" + attr("name", xml_safe(name)) + attr("descr", alt) +
              "/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed=\"" +
              rid + "\">" + amount + "</a:blip>" + crop + "<a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr>" + box +
              "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
    } else {
        fail("unknown element type: " + type);
    }
    if (!e.props.empty()) fail("unknown property for " + type + ": " + e.props.begin()->first);
    append_xml(tree, xml);
    package.put(slide_part(slide), xml_text(doc));
}

// --- Validation -----------------------------------------------------------------------------------

std::vector<std::string> validate(Package& package) {
    std::vector<std::string> errors;
    for (std::string_view part : kFixedParts)
        if (!package.find(part)) errors.push_back("missing part " + std::string(part));
    for (auto& [name, bytes] : package.parts) {
        if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
        pugi::xml_document doc;
        if (!doc.load_buffer(bytes.data(), bytes.size())) errors.push_back("part is not XML: " + name);
    }
    if (!errors.empty()) return errors;
    pugi::xml_document presentation = parse_part(package, "ppt/presentation.xml");
    const int listed = static_cast<int>(std::distance(presentation.child("p:presentation").child("p:sldIdLst").children("p:sldId").begin(),
                                                      presentation.child("p:presentation").child("p:sldIdLst").children("p:sldId").end()));
    if (listed != slide_count(package)) errors.push_back("slide list does not match the slide parts");
    pugi::xml_document types = parse_part(package, "[Content_Types].xml");
    for (const auto& [name, _] : package.parts) {
        if (name == "[Content_Types].xml") continue;
        bool typed = false;
        for (pugi::xml_node o : types.child("Types").children("Override"))
            if ("/" + name == o.attribute("PartName").value()) typed = true;
        const std::string extension = name.substr(name.rfind('.') + 1);
        for (pugi::xml_node d : types.child("Types").children("Default"))
            if (extension == d.attribute("Extension").value()) typed = true;
        if (!typed) errors.push_back("part has no content type: " + name);
    }
    return errors;
}

// --- Commands -------------------------------------------------------------------------------------

int run(const std::vector<std::string>& args) {
    if (args.empty()) fail("usage: officecli create|add|validate|close FILE …");
    const std::string& command = args[0];
    if (command == "--version" && args.size() == 1) {
        std::printf("%s\n", std::string(kVersion).c_str());
        return 0;
    }
    if (args.size() < 2) fail("missing file for " + command);
    const std::string& file = args[1];
    if (command == "create") {
        if (args.size() != 2) fail("create takes one file");
        Package package;
        for (std::string_view part : kFixedParts) package.put(std::string(part), empty_package_part(part));
        write_package(file, package);
        return 0;
    }
    if (command == "close") {
        if (args.size() != 2) fail("close takes one file");
        read_package(file);
        return 0;
    }
    if (command == "validate") {
        if (args.size() != 3 || args[2] != "--json") fail("validate takes one file and --json");
        Package package = read_package(file);
        const std::vector<std::string> errors = validate(package);
        std::string out = std::string("{\"valid\":") + (errors.empty() ? "true" : "false") + ",\"errors\":[";
        for (std::size_t i = 0; i < errors.size(); ++i) out += (i ? "," : "") + json_string(errors[i]);
        std::printf("%s]}\n", out.c_str());
        return 0;
    }
    if (command != "add") fail("unknown command: " + command);
    if (args.size() < 5) fail("add takes a file, a target and --type");
    const std::string& target = args[2];
    std::string type;
    Element element;
    for (std::size_t i = 3; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) fail("missing value for " + args[i]);
        if (args[i] == "--type") {
            type = args[i + 1];
        } else if (args[i] == "--prop") {
            const std::string& prop = args[i + 1];
            const auto equals = prop.find('=');
            if (equals == std::string::npos || equals == 0) fail("invalid property: " + prop);
            if (!element.props.emplace(prop.substr(0, equals), prop.substr(equals + 1)).second)
                fail("repeated property: " + prop.substr(0, equals));
        } else {
            fail("unknown option: " + args[i]);
        }
    }
    Package package = read_package(file);
    if (target == "/") {
        if (type != "slide") fail("only slides are added to /");
        add_slide(package, element.props);
    } else if (target.starts_with("/slide[") && target.ends_with("]")) {
        const std::string digits = target.substr(7, target.size() - 8);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            fail("invalid target: " + target);
        add_element(package, std::atoi(digits.c_str()), type, std::move(element));
    } else {
        fail("invalid target: " + target);
    }
    write_package(file, package);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        test_hooks(args);
        return run(args);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
