#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/transfer.hpp"
#include "slm_updater/text.hpp"

#include <zip.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <system_error>

namespace slm {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Deeper JSON than this is refused while parsing: printing such a value would recurse too deep.
constexpr int MAX_JSON_DEPTH = 200;

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The archive could not be opened; `not_a_zip` when the file is not a (readable) ZIP archive
// at all, as opposed to a file-system failure.
struct ZipOpenError : std::runtime_error {
    ZipOpenError(const std::string& m, bool nz) : std::runtime_error(m), not_a_zip(nz) {}
    bool not_a_zip;
};

// A member could not be read in full and intact.
struct MemberReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string zip_error_text(zip_error_t* e) {
    return zip_error_strerror(e);
}

std::string zip_code_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string s = zip_error_strerror(&e);
    zip_error_fini(&e);
    return s;
}

// A read-only ZIP archive, closed by the destructor. Member names are the texts libzip gives
// (UTF-8, or CP437 converted to UTF-8); a name that occurs twice refers to its last member.
class ZipArchive {
  public:
    // A file on disk.
    explicit ZipArchive(const fs::path& path) {
        std::error_code ec;
        if (fs::is_directory(path, ec))
            throw ZipOpenError(
                std::make_error_code(std::errc::is_a_directory).message() + ": " + path_text(path),
                false);
        // libzip takes an empty file for an empty archive; it is no archive at all.
        if (fs::file_size(path, ec) == 0 && !ec) throw ZipOpenError("Not a zip archive", true);
        zip_error_t err;
        zip_error_init(&err);
        const std::string name = path_text(path);
        open(zip_source_file_create(name.c_str(), 0, -1, &err), err);
    }
    // Archive bytes held by the caller; they must outlive the archive.
    explicit ZipArchive(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) throw ZipOpenError("Not a zip archive", true);
        zip_error_t err;
        zip_error_init(&err);
        open(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err), err);
    }
    ~ZipArchive() {
        if (za_) zip_discard(za_);
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    bool has(const std::string& name) const { return index_.count(name) != 0; }

    // The member's bytes, read to the end and checked against the size and CRC-32 of the
    // central directory. Throws MemberReadError; never returns damaged or partial bytes.
    std::vector<std::uint8_t> read(const std::string& name) {
        const auto it = index_.find(name);
        if (it == index_.end()) throw MemberReadError("There is no item named '" + name + "'");
        const zip_uint64_t idx = it->second;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za_, idx, 0, &st) != 0)
            throw MemberReadError("'" + name + "': " + zip_strerror(za_));
        const bool has_size = (st.valid & ZIP_STAT_SIZE) != 0;
        if (has_size && st.size > MAX_MEMBER_BYTES)
            throw MemberReadError("'" + name + "' expands to " + std::to_string(st.size) +
                                  " B, more than the " + std::to_string(MAX_MEMBER_BYTES) +
                                  " B a package member may have");

        zip_file_t* f = zip_fopen_index(za_, idx, 0);
        if (!f) throw MemberReadError("'" + name + "': " + zip_strerror(za_));
        std::vector<std::uint8_t> data;
        data.reserve(has_size ? static_cast<std::size_t>(st.size) : 0);
        std::array<std::uint8_t, 64 * 1024> chunk;
        std::uint32_t crc = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(f, chunk.data(), chunk.size());
            if (n < 0) {
                std::string msg = "'" + name + "': " + zip_file_strerror(f);
                zip_fclose(f);
                throw MemberReadError(msg);
            }
            if (n == 0) break;
            if (data.size() + static_cast<std::size_t>(n) > MAX_MEMBER_BYTES) {
                zip_fclose(f);
                throw MemberReadError("'" + name + "' expands to more than the " +
                                      std::to_string(MAX_MEMBER_BYTES) +
                                      " B a package member may have");
            }
            crc = dfu::crc32_continue(crc, std::span(chunk).first(static_cast<std::size_t>(n)));
            data.insert(data.end(), chunk.begin(), chunk.begin() + n);
        }
        if (const int rc = zip_fclose(f); rc != 0)
            throw MemberReadError("'" + name + "': " + zip_code_text(rc));
        if (has_size && data.size() != st.size)
            throw MemberReadError("'" + name + "': read " + std::to_string(data.size()) +
                                  " B, the archive says " + std::to_string(st.size) + " B");
        if ((st.valid & ZIP_STAT_CRC) && crc != st.crc)
            throw MemberReadError("Bad CRC-32 for '" + name + "' (" + hex32(crc) +
                                  ", the archive says " + hex32(st.crc) + ")");
        return data;
    }

  private:
    // Takes `src` (null when creating it failed; `err` then says why) and opens it read-only.
    void open(zip_source_t* src, zip_error_t& err) {
        if (src) {
            za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
            if (!za_) zip_source_free(src);
        }
        if (!za_) {
            const int code = zip_error_code_zip(&err);
            std::string msg = zip_error_text(&err);
            zip_error_fini(&err);
            const bool not_zip =
                code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS || code == ZIP_ER_MULTIDISK;
            throw ZipOpenError(msg, not_zip);
        }
        zip_error_fini(&err);
        const zip_int64_t n = zip_get_num_entries(za_, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* nm = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
            if (nm) index_[nm] = static_cast<zip_uint64_t>(i);
        }
    }

    zip_t* za_ = nullptr;
    std::map<std::string, zip_uint64_t> index_;
};

// nlohmann's what() starts with "[json.exception.parse_error.101] "; the tag helps nobody.
std::string strip_json_tag(const char* what) {
    std::string s = what;
    if (s.starts_with("[json.exception.")) {
        const auto end = s.find("] ");
        if (end != std::string::npos) s.erase(0, end + 2);
    }
    return s;
}

ValidationResult fail(std::string message) {
    return {false, PackageInfo::object(), std::move(message)};
}

const json* find_key(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::json parse_json_text(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        throw JsonTextError("unexpected UTF-8 byte-order mark at the start of the text");
    if (const auto at = first_invalid_utf8(bytes); at != std::string_view::npos) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "invalid UTF-8 byte 0x%02x at offset %zu",
                      static_cast<unsigned char>(bytes[at]), at);
        throw JsonTextError(buf);
    }
    const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t, json&) {
        if (depth > MAX_JSON_DEPTH)
            throw JsonTextError("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) +
                                " levels");
        return true;
    };
    try {
        return json::parse(bytes.begin(), bytes.end(), limit_depth);
    } catch (const json::exception& e) {
        throw JsonTextError(strip_json_tag(e.what()));
    }
}

bool json_truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return v.get<double>() != 0.0;
        case json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !v.empty();
        default:
            return true;
    }
}

std::string json_display(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Numbers print in their shortest round-trip form: 5, 1.5, 2.0, 1e+20.
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The checks after the file road's own. `open` emplaces the archive (from a path or from bytes)
// and may throw ZipOpenError.
ValidationResult validate_archive(const std::function<void(std::optional<ZipArchive>&)>& open) {
    try {
        std::optional<ZipArchive> za;
        try {
            open(za);
        } catch (const ZipOpenError& e) {
            if (e.not_a_zip)
                return fail("zip として開けません (壊れているか DFU パッケージではありません)。");
            return fail(std::string("zip を開けませんでした: ") + e.what());
        }

        if (!za->has("manifest.json"))
            return fail("manifest.json がパッケージ内に見つかりません。");

        // A damaged manifest member is not a JSON problem: its error goes to the catch-all.
        const auto raw = za->read("manifest.json");
        json doc;
        try {
            doc = parse_json_text(
                std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        } catch (const JsonTextError& e) {
            return fail(std::string("manifest.json が不正な JSON です: ") + e.what());
        }

        const json* manifest = doc.is_object() ? find_key(doc, "manifest") : nullptr;
        if (!manifest || !manifest->is_object())
            return fail("manifest.json に 'manifest' セクションがありません。");
        const json* app = find_key(*manifest, "application");
        if (!app || !app->is_object())
            return fail("manifest に application が定義されていません。");

        const json* dat = find_key(*app, "dat_file");
        const json* bin = find_key(*app, "bin_file");
        if (!dat || !json_truthy(*dat) || !bin || !json_truthy(*bin))
            return fail("manifest の application に dat_file / bin_file がありません。");

        for (const auto& [key, value] : {std::pair{"dat_file", dat}, std::pair{"bin_file", bin}}) {
            if (value->is_array() || value->is_object())
                throw std::runtime_error(std::string(key) + " is a JSON " + value->type_name() +
                                         ", not an archive member name");
            // A number or true never names a member: only texts do.
            if (!value->is_string() || !za->has(value->get<std::string>()))
                return fail(std::string(key) + " '" + json_display(*value) +
                            "' が zip 内に存在しません。");
        }
        const std::string dat_name = dat->get<std::string>();
        const std::string bin_name = bin->get<std::string>();

        std::vector<std::uint8_t> dat_bytes, bin_bytes;
        try {
            dat_bytes = za->read(dat_name);
            bin_bytes = za->read(bin_name);
        } catch (const std::exception& e) {
            return fail(std::string("パッケージ内ファイルの読み取りに失敗しました: ") + e.what());
        }
        za.reset();

        if (dat_bytes.empty()) return fail("dat_file '" + dat_name + "' が空です (サイズ 0)。");
        if (bin_bytes.empty()) return fail("bin_file '" + bin_name + "' が空です (サイズ 0)。");

        PackageInfo info = PackageInfo::object();
        info["dat_file"] = dat_name;
        info["bin_file"] = bin_name;
        info["dat_bytes"] = dat_bytes.size();
        info["bin_bytes"] = bin_bytes.size();
        const json* fw = find_key(*app, "firmware_version");
        const json* appver = find_key(*app, "application_version");
        const json* version = (fw && json_truthy(*fw)) ? fw : appver;
        if (version && !version->is_null()) info["firmware_version"] = *version;
        // "init_packet_data" is informative only; a value that is not an object is ignored.
        if (const json* ipd = find_key(*app, "init_packet_data"); ipd && ipd->is_object()) {
            for (const char* k : {"fw_version", "hw_version", "sd_req"})
                if (const json* v = find_key(*ipd, k)) info[k] = *v;
        }
        return {true, std::move(info),
                "検証OK: init " + std::to_string(dat_bytes.size()) + " B / firmware " +
                    std::to_string(bin_bytes.size()) + " B"};
    } catch (const std::exception& e) {
        return fail(std::string("検証中に予期しないエラーが発生しました: ") + e.what());
    } catch (...) {
        return fail("検証中に予期しないエラーが発生しました: unknown error");
    }
}

// The manifest's init packet and image; `source` is a path or the archive's bytes.
template <class Source>
PackageImages parse_source(const Source& source) {
    ZipArchive za(source);
    const auto raw = za.read("manifest.json");
    const json doc =
        parse_json_text(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    std::string dat_name, bin_name;
    try {
        const json& app = doc.at("manifest").at("application");
        dat_name = app.at("dat_file").get<std::string>();
        bin_name = app.at("bin_file").get<std::string>();
    } catch (const json::exception& e) {
        throw std::runtime_error("manifest.json: " + strip_json_tag(e.what()));
    }
    PackageImages images;
    images.init_packet = za.read(dat_name);
    images.firmware = za.read(bin_name);
    return images;
}

}  // namespace

ValidationResult validate_package(const fs::path& zip_path) {
    std::error_code ec;
    if (!fs::exists(zip_path, ec)) return fail("ファイルが見つかりません: " + path_text(zip_path));
    return validate_archive([&](std::optional<ZipArchive>& za) { za.emplace(zip_path); });
}

ValidationResult validate_package_bytes(std::span<const std::uint8_t> zip_bytes) {
    return validate_archive([&](std::optional<ZipArchive>& za) { za.emplace(zip_bytes); });
}

std::string pkg_ver_text(const PackageInfo& info) {
    std::vector<std::string> pieces;
    if (info.is_object()) {
        const json* version = find_key(info, "firmware_version");
        if (!version) version = find_key(info, "fw_version");
        if (version && !version->is_null()) pieces.push_back("ver " + json_display(*version));
        if (const json* n = find_key(info, "bin_bytes"); n && json_truthy(*n))
            pieces.push_back("firmware " + json_display(*n) + " B");
    }
    if (pieces.empty()) return "検証OK";
    std::string text = pieces[0];
    for (std::size_t i = 1; i < pieces.size(); ++i) text += " / " + pieces[i];
    return text;
}

PackageImages parse_package(const fs::path& zip_path) {
    std::error_code ec;
    if (!fs::exists(zip_path, ec))
        throw fs::filesystem_error("cannot open package", zip_path,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    return parse_source(zip_path);
}

PackageImages parse_package_bytes(std::span<const std::uint8_t> zip_bytes) {
    return parse_source(zip_bytes);
}

}  // namespace slm
