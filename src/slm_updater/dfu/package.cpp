#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/init_command.hpp"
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

namespace slm::dfu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Deeper JSON than this is refused while parsing: printing such a value would recurse too deep.
constexpr int MAX_JSON_DEPTH = 200;

// The text is always ten characters, so with its terminator it takes 11 of the 16 bytes: 255 gives
// 0x000000ff.
std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The archive could not be opened; `not_a_zip` when the file is not a (readable) ZIP archive
// at all, as opposed to a file-system failure.
struct ZipOpenError : std::runtime_error {
    ZipOpenError(const std::string& m, bool nz) : std::runtime_error(m), not_a_zip(nz) {}
    // open_package_archive chooses its message by this flag; only the false case shows the error's
    // own text to the user.
    bool not_a_zip;
};

// A member could not be read in full and intact.
struct MemberReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text libzip returns belongs to the error object, so the std::string copy must be made before
// zip_error_fini.
std::string zip_error_text(zip_error_t* e) {
    return zip_error_strerror(e);
}

// zip_fclose leaves a bare code and no handle to ask, so a temporary error object is built around
// the code. The copy in `s` is taken before that object is released.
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
        // With the error_code overload a missing or unreadable path yields false instead of an
        // exception, and libzip then reports the failure when it opens the file.
        std::error_code ec;
        if (fs::is_directory(path, ec))
            throw ZipOpenError(
                std::make_error_code(std::errc::is_a_directory).message() + ": " + path_text(path),
                false);
        // libzip takes an empty file for an empty archive; it is no archive at all.
        if (fs::file_size(path, ec) == 0 && !ec) throw ZipOpenError("Not a zip archive", true);
        // open() releases this error object whether it succeeds or throws, so neither constructor
        // does so itself.
        zip_error_t err;
        zip_error_init(&err);
        const std::string name = path_text(path);
        // Start 0 and length -1 make the source cover the whole file.
        open(zip_source_file_create(name.c_str(), 0, -1, &err), err);
    }
    // Archive bytes held by the caller; they must outlive the archive.
    explicit ZipArchive(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) throw ZipOpenError("Not a zip archive", true);
        zip_error_t err;
        zip_error_init(&err);
        // The 0 tells libzip not to free the buffer, which stays the caller's.
        open(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err), err);
    }
    ~ZipArchive() {
        // The archive is only read, so it is discarded, not closed with zip_close, which is the
        // call that writes changes back.
        if (za_) zip_discard(za_);
    }
    // A copy would discard the same handle twice. Deleting these also leaves the class without a
    // move, which is why it is built in place with optional::emplace and passed by reference.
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
        // `st.valid` says which fields libzip filled in; size and CRC below are used only when
        // their bit is set.
        zip_stat_init(&st);
        if (zip_stat_index(za_, idx, 0, &st) != 0)
            throw MemberReadError("'" + name + "': " + zip_strerror(za_));
        const bool has_size = (st.valid & ZIP_STAT_SIZE) != 0;
        // Checked before reserve(), because the declared size comes from the archive and would
        // otherwise decide how much memory is requested.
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
            // Counts the bytes really expanded, which matters when the declared size is absent or
            // smaller than the data. A member of exactly MAX_MEMBER_BYTES passes; one byte more is
            // refused before it is stored.
            if (data.size() + static_cast<std::size_t>(n) > MAX_MEMBER_BYTES) {
                zip_fclose(f);
                throw MemberReadError("'" + name + "' expands to more than the " +
                                      std::to_string(MAX_MEMBER_BYTES) +
                                      " B a package member may have");
            }
            // The checksum starts at 0 and is carried from chunk to chunk, so at the end it covers
            // the whole member. Only the first n bytes of the buffer are fresh; the rest may be
            // left from the previous chunk.
            crc = dfu::crc32_continue(crc, std::span(chunk).first(static_cast<std::size_t>(n)));
            data.insert(data.end(), chunk.begin(), chunk.begin() + n);
        }
        // Closing can itself report an error, and `f` is gone afterwards, so the text comes from
        // the returned code.
        if (const int rc = zip_fclose(f); rc != 0)
            throw MemberReadError("'" + name + "': " + zip_code_text(rc));
        // Catches a member that ended early or ran past its declared length without libzip
        // reporting an error, for instance 900 B read where the archive says 1000 B.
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
        // On success the archive owns `src` and frees it when discarded. On failure ownership
        // stays here, so it must be freed by hand.
        if (src) {
            za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
            if (!za_) zip_source_free(src);
        }
        if (!za_) {
            // Code and text are both taken out before zip_error_fini releases the error they come
            // from.
            const int code = zip_error_code_zip(&err);
            std::string msg = zip_error_text(&err);
            zip_error_fini(&err);
            // These codes concern the content: no archive found, inconsistent structure, or an
            // archive split over several disks. Any other code counts as a failure to open the
            // file.
            const bool not_zip =
                code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS || code == ZIP_ER_MULTIDISK;
            throw ZipOpenError(msg, not_zip);
        }
        zip_error_fini(&err);
        const zip_int64_t n = zip_get_num_entries(za_, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* nm = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
            // Plain assignment makes a later entry replace an earlier one: a name at entries 2 and
            // 5 ends up as 5. Entries whose name cannot be obtained are left out, so has() does
            // not find them.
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
        // "[json.exception.out_of_range.403] key 'x' not found" becomes "key 'x' not found".
        // Without a closing "] " the text stays whole.
        const auto end = s.find("] ");
        if (end != std::string::npos) s.erase(0, end + 2);
    }
    return s;
}

ValidationResult fail(std::string message, PackageFault fault = PackageFault::not_a_package) {
    return {false, PackageInfo::object(), std::move(message), fault};
}

// The pointer leads into `obj` and is valid only while that value lives unchanged. A key holding
// JSON null gives a non-null pointer, so callers test for null values separately; a value that is
// not an object gives nullptr.
const json* find_key(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::json parse_json_text(std::string_view bytes) {
    // Tested ahead of the parser because nlohmann skips a leading byte-order mark silently.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        throw JsonTextError("unexpected UTF-8 byte-order mark at the start of the text");
    if (const auto at = first_invalid_utf8(bytes); at != std::string_view::npos) {
        // The longest text, with a 20-digit offset, takes 55 bytes with its terminator. The cast
        // to unsigned char below keeps a byte such as 0xE9 from being sign-extended and printed as
        // 0xffffffe9.
        char buf[64];
        std::snprintf(buf, sizeof buf, "invalid UTF-8 byte 0x%02x at offset %zu",
                      static_cast<unsigned char>(bytes[at]), at);
        throw JsonTextError(buf);
    }
    // The callback runs during parsing, so the throw stops a deeply nested text before the whole
    // tree is built. Returning true keeps the value; false would drop it from the result without
    // an error.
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

// Null, false, zero, "" and empty arrays or objects count as false, everything else as true; the
// text "0" is therefore true. The manifest checks use this to treat an empty member name like a
// missing one.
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
    // A text is shown without quotes, while a text nested in an array keeps them. In the dump
    // below, the replace handler substitutes invalid UTF-8 instead of throwing while a message is
    // being built.
    if (v.is_string()) return v.get<std::string>();
    // Numbers print in their shortest round-trip form: 5, 1.5, 2.0, 1e+20.
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text serves both as the manifest key and as "kind" in the info's images, which pkg_ver_text
// compares against it again. Changing one affects lookup and display alike.
std::string_view image_section(ImageKind kind) {
    switch (kind) {
        case ImageKind::softdevice_bootloader:
            return "softdevice_bootloader";
        case ImageKind::softdevice:
            return "softdevice";
        case ImageKind::bootloader:
            return "bootloader";
        case ImageKind::application:
            return "application";
    }
    // Reached only for a value outside the enumerators; such a value is treated as the
    // application.
    return "application";
}

// Short names for the summary of accepted_package and for pkg_ver_text; they are display text and
// are not used to look anything up.
std::string_view image_label(ImageKind kind) {
    switch (kind) {
        case ImageKind::softdevice_bootloader:
            return "SD+BL";
        case ImageKind::softdevice:
            return "SD";
        case ImageKind::bootloader:
            return "BL";
        case ImageKind::application:
            return "アプリ";
    }
    return "アプリ";
}

// The combined image answers true both here and in has_bootloader.
bool has_softdevice(ImageKind kind) {
    return kind == ImageKind::softdevice || kind == ImageKind::softdevice_bootloader;
}

bool has_bootloader(ImageKind kind) {
    return kind == ImageKind::bootloader || kind == ImageKind::softdevice_bootloader;
}

namespace {

// This order decides the sequence of sections, of PackageImages and of the summary, and which
// fault is reported first when several sections have one.
constexpr ImageKind kWriteOrder[] = {ImageKind::softdevice_bootloader, ImageKind::softdevice,
                                     ImageKind::bootloader, ImageKind::application};

// Shared by two cases: no known section at all, and an application section that is not an object.
const char* kNoApplication = "manifest に application が定義されていません。";

// The combined image replaces the separate ones: a manifest with both is not one that Nordic's
// tools make, and which of them to write cannot be told.
std::optional<std::string> section_clash(
    const std::vector<std::pair<ImageKind, const json*>>& sections) {
    // softdevice with bootloader is allowed, and an application may accompany anything. Only the
    // combined section beside a separate one is a clash, and then `names` reads like
    // "softdevice_bootloader, softdevice".
    bool combined = false, separate = false;
    std::string names;
    for (const auto& [kind, sec] : sections) {
        if (kind == ImageKind::application) continue;
        (kind == ImageKind::softdevice_bootloader ? combined : separate) = true;
        if (!names.empty()) names += ", ";
        names += image_section(kind);
    }
    if (!(combined && separate)) return std::nullopt;
    return "manifest の softdevice_bootloader は softdevice / bootloader と同時には使えません (" +
           names + ")。";
}

// "dat_file" for the application (the messages it always had), "{section} の dat_file" for
// the other images.
std::string member_label(ImageKind kind, const char* key) {
    if (kind == ImageKind::application) return key;
    return std::string(image_section(kind)) + " の " + key;
}

// Sizes that the bootloader would refuse, told before anything is sent: a combined image whose
// SoftDevice and bootloader parts do not add up to it, a SoftDevice that does not fit the
// band's bank, and a bootloader larger than the band's bootloader area. The application is checked
// as it always was (by the bootloader alone).
std::optional<std::string> image_size_problem(ImageKind kind, const json& section,
                                              const std::string& bin_name,
                                              std::span<const std::uint8_t> dat,
                                              std::span<const std::uint8_t> bin) {
    if (kind == ImageKind::application) return std::nullopt;
    const std::string sec(image_section(kind));
    const std::uint64_t size = bin.size();
    std::optional<std::uint64_t> sd_size;
    if (kind == ImageKind::softdevice_bootloader) {
        const json* meta = find_key(section, "info_read_only_metadata");
        if (meta && meta->is_object()) {
            const json* sd = find_key(*meta, "sd_size");
            const json* bl = find_key(*meta, "bl_size");
            if (sd || bl) {
                if (!sd || !bl || !sd->is_number_unsigned() || !bl->is_number_unsigned())
                    return "manifest の " + sec +
                           " の info_read_only_metadata に sd_size / bl_size (整数) がありません。";
                const auto s = sd->get<std::uint64_t>(), b = bl->get<std::uint64_t>();
                if (s + b != size)
                    return sec + " の sd_size + bl_size (" + std::to_string(s) + " + " +
                           std::to_string(b) + " = " + std::to_string(s + b) + " B) が bin_file '" +
                           bin_name + "' のサイズ " + std::to_string(size) + " B と一致しません。";
                sd_size = s;
            }
        }
    }
    if (const auto init = init_command_of(dat)) {
        const std::uint64_t s = init->sd_size.value_or(0), b = init->bl_size.value_or(0);
        const std::uint64_t told = kind == ImageKind::softdevice   ? s
                                   : kind == ImageKind::bootloader ? b
                                                                   : s + b;
        if ((init->sd_size || init->bl_size) && told != size)
            return sec + " の初期化パケットのサイズ (" + std::to_string(told) +
                   " B) が bin_file '" + bin_name + "' のサイズ " + std::to_string(size) +
                   " B と一致しません。";
        if (!sd_size && init->sd_size) sd_size = s;
    }
    if (kind == ImageKind::softdevice) sd_size = size;
    if (has_softdevice(kind) && size > BAND_BANK_BYTES)
        return sec + " の SoftDevice (" + std::to_string(sd_size.value_or(size)) +
               " B) を含むイメージ " + std::to_string(size) + " B はバンドの書き込み領域 (" +
               std::to_string(BAND_BANK_BYTES) + " B) に入りません。";
    if (has_bootloader(kind)) {
        const std::uint64_t bl = kind == ImageKind::bootloader ? size : size - sd_size.value_or(0);
        if ((kind == ImageKind::bootloader || sd_size) && bl > BAND_BOOTLOADER_BYTES)
            return sec + " のブートローダ (" + std::to_string(bl) +
                   " B) はバンドのブートローダ領域 (" + std::to_string(BAND_BOOTLOADER_BYTES) +
                   " B) に入りません。";
    }
    return std::nullopt;
}

// One image of "images" in PackageInfo.
json image_entry(ImageKind kind, const std::string& dat_name, const std::string& bin_name,
                 std::span<const std::uint8_t> dat, std::span<const std::uint8_t> bin) {
    json e = {{"kind", image_section(kind)},
              {"dat_file", dat_name},
              {"bin_file", bin_name},
              {"dat_bytes", dat.size()},
              {"bin_bytes", bin.size()}};
    if (const auto init = init_command_of(dat)) {
        if (init->fw_version) e["fw_version"] = *init->fw_version;
        if (init->hw_version) e["hw_version"] = *init->hw_version;
        if (!init->sd_req.empty()) e["sd_req"] = init->sd_req;
        if (init->sd_size) e["sd_size"] = *init->sd_size;
        if (init->bl_size) e["bl_size"] = *init->bl_size;
        if (init->app_size) e["app_size"] = *init->app_size;
    }
    if (has_softdevice(kind))
        if (const auto fwid = softdevice_fwid(bin)) e["sd_fwid"] = *fwid;
    return e;
}

// Why the package is refused: the check's message. Thrown by the steps of validate_archive and
// turned into its result there.
struct PackageRefusal {
    std::string message;
    PackageFault fault = PackageFault::not_a_package;
};

// The manifest's sections, in the order their images are written.
using ManifestSections = std::vector<std::pair<ImageKind, const json*>>;

// One image's members: named (step 7), then present (step 8).
struct ImageMembers {
    ImageKind kind;
    // Points into the JSON document that validate_archive holds, not owned here.
    const json* section;
    std::string dat_name, bin_name;
    std::vector<std::uint8_t> dat, bin;
};

void open_package_archive(const std::function<void(std::optional<ZipArchive>&)>& open,
                          std::optional<ZipArchive>& za) {
    try {
        open(za);
    } catch (const ZipOpenError& e) {
        if (e.not_a_zip)
            throw PackageRefusal{
                "zip として開けません (壊れているか DFU パッケージではありません)。"};
        throw PackageRefusal{std::string("zip を開けませんでした: ") + e.what(),
                             PackageFault::file_unreadable};
    }
}

json manifest_document(ZipArchive& za) {
    if (!za.has("manifest.json"))
        throw PackageRefusal{"manifest.json がパッケージ内に見つかりません。"};
    // A damaged manifest member is not a JSON problem: its error goes to the catch-all.
    const auto raw = za.read("manifest.json");
    try {
        return parse_json_text(
            std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    } catch (const JsonTextError& e) {
        throw PackageRefusal{std::string("manifest.json が不正な JSON です: ") + e.what()};
    }
}

// The sections of `doc`'s manifest (pointers into `doc`).
ManifestSections manifest_sections(const json& doc) {
    // A document that is not an object, such as [1], gets the same refusal as one without
    // "manifest".
    const json* manifest = doc.is_object() ? find_key(doc, "manifest") : nullptr;
    if (!manifest || !manifest->is_object())
        throw PackageRefusal{"manifest.json に 'manifest' セクションがありません。"};
    ManifestSections sections;
    for (const ImageKind kind : kWriteOrder) {
        const json* sec = find_key(*manifest, std::string(image_section(kind)).c_str());
        // A missing section is simply skipped, and keys other than the four known ones are never
        // looked at.
        if (!sec) continue;
        if (!sec->is_object()) {
            if (kind == ImageKind::application) throw PackageRefusal{kNoApplication};
            throw PackageRefusal{"manifest の " + std::string(image_section(kind)) +
                                 " がオブジェクトではありません。"};
        }
        sections.emplace_back(kind, sec);
    }
    if (sections.empty()) throw PackageRefusal{kNoApplication};
    // Comes after the loop because a clash shows only once all sections are collected.
    if (auto clash = section_clash(sections)) throw PackageRefusal{*clash};
    return sections;
}

// Each section's members, named and present in the archive; their bytes not read yet.
std::vector<ImageMembers> named_members(const ZipArchive& za, const ManifestSections& sections) {
    std::vector<ImageMembers> members;
    for (const auto& [kind, sec] : sections) {
        const json* dat = find_key(*sec, "dat_file");
        const json* bin = find_key(*sec, "bin_file");
        // json_truthy makes "", null and 0 count as a missing name, so the later "not in the
        // archive" message is kept for names that say something.
        if (!dat || !json_truthy(*dat) || !bin || !json_truthy(*bin))
            throw PackageRefusal{"manifest の " + std::string(image_section(kind)) +
                                 " に dat_file / bin_file がありません。"};
        for (const auto& [key, value] : {std::pair{"dat_file", dat}, std::pair{"bin_file", bin}}) {
            // This is a runtime_error and not a PackageRefusal, so it reaches the user through the
            // general "unexpected error" message of validate_archive.
            if (value->is_array() || value->is_object())
                throw std::runtime_error(std::string(key) + " is a JSON " + value->type_name() +
                                         ", not an archive member name");
            // A number or true never names a member: only texts do.
            if (!value->is_string() || !za.has(value->get<std::string>()))
                throw PackageRefusal{member_label(kind, key) + " '" + json_display(*value) +
                                     "' が zip 内に存在しません。"};
        }
        // The loop above has shown both values to be texts, so get<std::string> cannot throw. The
        // two byte vectors stay empty until read_member_bytes fills them.
        members.push_back({kind, sec, dat->get<std::string>(), bin->get<std::string>(), {}, {}});
    }
    return members;
}

void read_member_bytes(ZipArchive& za, std::vector<ImageMembers>& members) {
    try {
        for (auto& m : members) {
            m.dat = za.read(m.dat_name);
            m.bin = za.read(m.bin_name);
        }
    } catch (const std::exception& e) {
        throw PackageRefusal{std::string("パッケージ内ファイルの読み取りに失敗しました: ") +
                             e.what()};
    }
}

// No member empty, then no image of a size the bootloader would refuse.
void check_member_sizes(const std::vector<ImageMembers>& members) {
    for (const auto& m : members) {
        if (m.dat.empty())
            throw PackageRefusal{member_label(m.kind, "dat_file") + " '" + m.dat_name +
                                 "' が空です (サイズ 0)。"};
        if (m.bin.empty())
            throw PackageRefusal{member_label(m.kind, "bin_file") + " '" + m.bin_name +
                                 "' が空です (サイズ 0)。"};
    }
    for (const auto& m : members)
        if (auto wrong = image_size_problem(m.kind, *m.section, m.bin_name, m.dat, m.bin))
            throw PackageRefusal{*wrong, PackageFault::unfit};
}

// The application's fields of PackageInfo.
void add_application_info(PackageInfo& info, const ImageMembers& m) {
    const json& app = *m.section;
    info["dat_file"] = m.dat_name;
    info["bin_file"] = m.bin_name;
    info["dat_bytes"] = m.dat.size();
    info["bin_bytes"] = m.bin.size();
    const json* fw = find_key(app, "firmware_version");
    const json* appver = find_key(app, "application_version");
    // A firmware_version of 0 or "" gives way to application_version, and if that is missing no
    // version is recorded. The fallback is tested only against null, so an application_version of
    // 0 is kept.
    const json* version = (fw && json_truthy(*fw)) ? fw : appver;
    if (version && !version->is_null()) info["firmware_version"] = *version;
    // "init_packet_data" is informative only; a value that is not an object is ignored.
    if (const json* ipd = find_key(app, "init_packet_data"); ipd && ipd->is_object()) {
        // Copied as the manifest has them, without a type check or a comparison with the init
        // packet; image_entry, by contrast, takes its values from the decoded packet.
        for (const char* k : {"fw_version", "hw_version", "sd_req"})
            if (const json* v = find_key(*ipd, k)) info[k] = *v;
    }
}

// The result of a package that passed every check.
ValidationResult accepted_package(const std::vector<ImageMembers>& members) {
    PackageInfo info = PackageInfo::object();
    // A package with only an application gets no "images" list and its own summary wording;
    // pkg_ver_text copes with the missing list.
    const bool app_only = members.size() == 1 && members[0].kind == ImageKind::application;
    std::string summary;
    for (const auto& m : members) {
        if (m.kind == ImageKind::application) add_application_info(info, m);
        if (!summary.empty()) summary += " + ";
        // A SoftDevice and an application give for example "SD init 140 B / 150000 B + アプリ init
        // 141 B / 90000 B".
        summary += std::string(image_label(m.kind)) + " init " + std::to_string(m.dat.size()) +
                   " B / " + std::to_string(m.bin.size()) + " B";
    }
    if (app_only)
        return {true, std::move(info),
                "検証OK: init " + std::to_string(members[0].dat.size()) + " B / firmware " +
                    std::to_string(members[0].bin.size()) + " B"};
    json images = json::array();
    for (const auto& m : members)
        images.push_back(image_entry(m.kind, m.dat_name, m.bin_name, m.dat, m.bin));
    info["images"] = std::move(images);
    return {true, std::move(info), "検証OK: " + summary};
}

// The checks after the file road's own. `open` emplaces the archive (from a path or from bytes)
// and may throw ZipOpenError.
ValidationResult validate_archive(const std::function<void(std::optional<ZipArchive>&)>& open) {
    try {
        std::optional<ZipArchive> za;
        open_package_archive(open, za);
        const json doc = manifest_document(*za);
        auto members = named_members(*za, manifest_sections(doc));
        read_member_bytes(*za, members);
        za.reset();
        check_member_sizes(members);
        return accepted_package(members);
    } catch (const PackageRefusal& refusal) {
        return fail(refusal.message, refusal.fault);
    } catch (const std::exception& e) {
        return fail(std::string("検証中に予期しないエラーが発生しました: ") + e.what());
    } catch (...) {
        return fail("検証中に予期しないエラーが発生しました: unknown error");
    }
}

// Every image's init packet and bytes; `source` is a path or the archive's bytes.
template <class Source>
PackageImages parse_source(const Source& source) {
    // The type of `source` picks the constructor. Errors in opening the archive, reading the
    // manifest or parsing its text leave unchanged; only the lookups in the block below are
    // reworded.
    ZipArchive za(source);
    const auto raw = za.read("manifest.json");
    const json doc =
        parse_json_text(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    PackageImages images;
    try {
        const json& manifest = doc.at("manifest");
        for (const ImageKind kind : kWriteOrder) {
            const std::string sec(image_section(kind));
            if (kind != ImageKind::application && !manifest.contains(sec)) continue;
            // A missing application is skipped only when another image was found. With none, at()
            // below throws, so a successful parse returns at least one image.
            if (kind == ImageKind::application && !manifest.contains(sec) && !images.images.empty())
                continue;
            const json& s = manifest.at(sec);  // throws for a package without any image
            PackageImage img;
            img.kind = kind;
            img.dat_file = s.at("dat_file").get<std::string>();
            img.bin_file = s.at("bin_file").get<std::string>();
            images.images.push_back(std::move(img));
        }
    } catch (const json::exception& e) {
        throw std::runtime_error("manifest.json: " + strip_json_tag(e.what()));
    }
    // Members are read after all names are collected, so a fault in any section is reported before
    // time is spent expanding data.
    for (auto& img : images.images) {
        img.init_packet = za.read(img.dat_file);
        img.image = za.read(img.bin_file);
        if (img.kind == ImageKind::application) {
            // The application is held twice, in the image list and in these two fields; in a
            // package without one they stay as default-constructed.
            images.init_packet = img.init_packet;
            images.firmware = img.image;
        }
    }
    return images;
}

}  // namespace

ValidationResult validate_package(const fs::path& zip_path) {
    std::error_code ec;
    if (!fs::exists(zip_path, ec))
        return fail("ファイルが見つかりません: " + path_text(zip_path), PackageFault::file_missing);
    return validate_archive([&](std::optional<ZipArchive>& za) { za.emplace(zip_path); });
}

ValidationResult validate_package_bytes(std::span<const std::uint8_t> zip_bytes) {
    // The bytes are needed only during this call, because the archive is closed before it returns.
    return validate_archive([&](std::optional<ZipArchive>& za) { za.emplace(zip_bytes); });
}

ErrorCause refusal_cause(PackageFault fault) noexcept {
    switch (fault) {
        case PackageFault::file_missing:
        case PackageFault::file_unreadable:
            return ErrorCause::file;
        case PackageFault::unfit:
            return ErrorCause::package_unfit;
        case PackageFault::none:
        case PackageFault::not_a_package:
            break;
    }
    return ErrorCause::package_invalid;
}

std::string pkg_ver_text(const PackageInfo& info) {
    std::vector<std::string> pieces;
    // The images besides the application, by their short names ("SD+BL + ver 3.0.0 / …").
    std::string parts;
    std::uint64_t part_bytes = 0;
    if (const json* images = info.is_object() ? find_key(info, "images") : nullptr;
        images && images->is_array()) {
        for (const auto& img : *images) {
            // Entries without a text "kind" are passed over, so an incomplete list shortens the
            // text and does not raise an error.
            if (!img.is_object() || !img.contains("kind") || !img["kind"].is_string()) continue;
            const std::string kind = img["kind"].get<std::string>();
            if (kind == "application") continue;
            // A kind outside the table adds no label, though its bin_bytes are still added to the
            // sum.
            for (const ImageKind k : kWriteOrder)
                if (image_section(k) == kind)
                    parts += (parts.empty() ? "" : " + ") + std::string(image_label(k));
            if (const json* n = find_key(img, "bin_bytes"); n && n->is_number_unsigned())
                part_bytes += n->get<std::uint64_t>();
        }
    }
    if (info.is_object()) {
        const json* version = find_key(info, "firmware_version");
        // fw_version is used only when firmware_version is absent; a null firmware_version stops
        // the fallback, and no version is shown.
        if (!version) version = find_key(info, "fw_version");
        if (version && !version->is_null()) pieces.push_back("ver " + json_display(*version));
        if (const json* n = find_key(info, "bin_bytes"); n && json_truthy(*n))
            pieces.push_back("firmware " + json_display(*n) + " B");
    }
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? " / " : "") + pieces[i];
    if (!parts.empty()) {
        // The byte sum appears only when there is nothing to say about an application: 174000 B of
        // SD+BL alone gives "SD+BL / 174000 B".
        if (text.empty()) return parts + " / " + std::to_string(part_bytes) + " B";
        return parts + " + " + text;
    }
    return text.empty() ? "検証OK" : text;
}

std::optional<std::uint16_t> softdevice_fwid(std::span<const std::uint8_t> sd) {
    constexpr std::size_t info = 0x2000;
    // At least 0x2010 bytes are needed, so the last read, of offsets 0x200C to 0x200F, stays
    // inside the span.
    if (sd.size() < info + 0x10) return std::nullopt;
    // Building the value byte by byte makes it independent of alignment and host byte order. Each
    // byte is widened first so that the shift by 24 is unsigned.
    auto le32 = [&](std::size_t at) {
        return std::uint32_t(sd[at]) | std::uint32_t(sd[at + 1]) << 8 |
               std::uint32_t(sd[at + 2]) << 16 | std::uint32_t(sd[at + 3]) << 24;
    };
    // The four bytes at 0x2004 must be DB E5 B1 51; anything else yields no value instead of a
    // meaningless number.
    if (le32(info + 4) != 0x51B1E5DB) return std::nullopt;  // the SoftDevice's magic number
    // Only the lower half of the word is kept: bytes 23 01 00 00 give 0x0123.
    return static_cast<std::uint16_t>(le32(info + 0x0C) & 0xFFFF);
}

PackageImages parse_package(const fs::path& zip_path) {
    std::error_code ec;
    // Tested separately so that a missing file raises a filesystem_error carrying its path, not
    // the archive's open error.
    if (!fs::exists(zip_path, ec))
        throw fs::filesystem_error("cannot open package", zip_path,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    return parse_source(zip_path);
}

PackageImages parse_package_bytes(std::span<const std::uint8_t> zip_bytes) {
    // Members are copied into the result, so `zip_bytes` may be released once this returns.
    return parse_source(zip_bytes);
}

}  // namespace slm::dfu
