/*
 * Reads size-limited ini files and keeps one table of window texts for the whole process, built
 * from them. ReadConfig picks the language name, from the per-user config first and then the
 * program's, and collects the offered languages. LoadLanguage then reads that language's file into
 * sections_, which is why the constructor calls the two in that order. SetLanguage writes the
 * per-user file and repeats both reads, so afterwards the table matches what is on disk. Section
 * and Text insert empty entries for unknown names, so callers can always take a reference without
 * checking first.
 */
#include "shell/language_table.h"

#include <fstream>
#include <sstream>

#include "platform/user_folders.h"

namespace aq::shell {
namespace {

constexpr size_t kMaxLine = 1023;
constexpr size_t kMaxSectionName = 255;
constexpr size_t kMaxSectionBytes = 10240;
constexpr size_t kMaxLanguageName = 63;
// 4u << 20 is 4 MiB. A larger file, or one whose size cannot be read, gives no sections at all.
constexpr uintmax_t kMaxFileBytes = 4u << 20;  // a language file is a few dozen KiB

// Holds the process's table and stays empty until Instance or Install fills it. Install destroys
// any table already held, so references taken from the old table must not be kept across that
// call.
std::unique_ptr<LanguageTable>& TheTable() {
  static std::unique_ptr<LanguageTable> table;
  return table;
}

// Strips spaces, tabs and carriage returns at both ends, so files with carriage-return line ends
// read the same as others. A line that is all blank becomes empty.
std::string Trim(std::string s) {
  const char* ws = " \t\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Only a backslash followed by n is replaced. Every other backslash stays as written, so a\tb
// keeps its backslash and all four characters.
std::string Unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the text of the first matching key in the first section of that name that has one. A
// missing key and an empty text both give an empty string, so an empty per-user value falls back
// to the program's value.
std::string ValueOf(const std::vector<std::pair<std::string, IniLines>>& ini, const std::string& section,
                    const std::string& key) {
  for (const auto& [name, lines] : ini) {
    if (name != section) continue;
    for (const auto& [k, v] : lines) {
      if (k == key) return v;
    }
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, IniLines>> ReadIniFile(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, IniLines>> out;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxFileBytes) return out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::string line;
  size_t sectionBytes = 0;
  bool skipSection = true;  // lines before the first section belong to none
  bool first = true;
  while (std::getline(in, line)) {
    // Marker bytes at the very start of the file are removed, on the first line only.
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    // Over-long lines are dropped before they are trimmed, so a line longer than 1023 bytes is
    // left out even if most of it is padding.
    if (line.size() > kMaxLine) continue;
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // A header with no closing bracket takes the rest of the line as its name.
      const std::string name = close == std::string::npos ? line.substr(1) : line.substr(1, close - 1);
      // After a bad header, every line up to the next header is skipped; none of them is added to
      // the previous section.
      skipSection = name.empty() || name.size() > kMaxSectionName;
      if (!skipSection) out.emplace_back(name, IniLines{});
      sectionBytes = 0;
      continue;
    }
    if (skipSection) continue;
    // Each kept line counts its trimmed length plus one. Once the total passes 10240, the rest of
    // that section is dropped, and the next header starts the count again at zero.
    sectionBytes += line.size() + 1;
    if (sectionBytes > kMaxSectionBytes) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      // out is never empty here, because skipSection stays true until a section has been added.
      out.back().second.emplace_back(line, line);
    } else {
      out.back().second.emplace_back(Trim(line.substr(0, eq)), Unescape(Trim(line.substr(eq + 1))));
    }
  }
  return out;
}

std::filesystem::path DataFolder() {
  const std::filesystem::path exe = ProgramFolder();
  std::error_code ec;
  if (std::filesystem::exists(exe / "config.ini", ec)) return exe;
  const std::filesystem::path shared = exe.parent_path() / "share" / "quarrendel";
  if (std::filesystem::exists(shared / "config.ini", ec)) return shared;
  return exe;
}

LanguageTable::LanguageTable(std::filesystem::path programConfig, std::filesystem::path languagesFolder,
                             std::filesystem::path userConfig)
    : programConfig_(std::move(programConfig)),
      languagesFolder_(std::move(languagesFolder)),
      userConfig_(std::move(userConfig)) {
  ReadConfig();
  LoadLanguage();
}

LanguageTable& LanguageTable::Instance() {
  auto& table = TheTable();
  if (!table) {
    const std::filesystem::path data = DataFolder();
    table = std::make_unique<LanguageTable>(data / "config.ini", data / "Languages",
                                            UserConfigFolder() / "config.ini");
  }
  return *table;
}

void LanguageTable::Install(std::unique_ptr<LanguageTable> table) { TheTable() = std::move(table); }

void LanguageTable::ReadConfig() {
  const auto program = ReadIniFile(programConfig_);
  const auto user = ReadIniFile(userConfig_);
  // The per-user choice wins over the program's default.
  std::string current = ValueOf(user, "DefaultLanguage", "Default");
  if (current.empty()) current = ValueOf(program, "DefaultLanguage", "Default");
  // The name becomes part of a path: one plain file name, or English.
  if (current.empty() || current.size() > kMaxLanguageName || current.find('/') != std::string::npos ||
      current.find('\0') != std::string::npos || current == "." || current == "..") {
    current = "English";
  }
  current_ = current;
  list_.clear();
  // Every section named Languages in the program's file adds to the list. The per-user file cannot
  // offer languages.
  for (const auto& [name, lines] : program) {
    if (name == "Languages") list_.insert(list_.end(), lines.begin(), lines.end());
  }
}

LanguageTable::SectionMap& LanguageTable::Section(const std::string& name) { return sections_[name]; }

// operator[] adds a missing key, and the reference it returns stays valid until LoadLanguage
// clears the sections.
const std::string& LanguageTable::Text(SectionMap& section, const std::string& key) { return section[key]; }

const std::string& LanguageTable::Message(const std::string& id) { return Text(Section("Messages"), id); }

void LanguageTable::LoadLanguage() {
  sections_.clear();
  // A missing or unreadable language file leaves the table with no sections, so every text then
  // looks up as empty.
  for (const auto& [name, lines] : ReadIniFile(languagesFolder_ / (current_ + ".ini"))) {
    // Two sections with the same name are merged into one map.
    SectionMap& section = sections_[name];
    // A key given twice keeps its first text.
    for (const auto& [key, text] : lines) section.emplace(key, text);
  }
}

bool LanguageTable::SetLanguage(const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(userConfig_.parent_path(), ec);
  // The choice is written to a temporary file and then renamed over the per-user file, so a failed
  // write leaves the old file whole. The new file holds only this one section.
  const std::filesystem::path tmp = userConfig_.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "[DefaultLanguage]\nDefault=" << name << "\n";
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      // The language is read back from the files as they now are, so current_ reflects what is on
      // disk.
      ReadConfig();
      LoadLanguage();
      return false;
    }
  }
  std::filesystem::rename(tmp, userConfig_, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  ReadConfig();
  LoadLanguage();
  // Also false when the name fails ReadConfig's checks and English is used in its place.
  return current_ == name;
}

}  // namespace aq::shell
