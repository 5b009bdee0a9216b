// The texts of every window, from the language files: "Languages/<name>.ini"
// in the program's data folder, one section per window (control name = text)
// and the section "Messages" (MSGnnnn = text). Which language is current is
// kept in "config.ini": the program's copy lists the offered languages and
// names the default; a per-user copy in $XDG_CONFIG_HOME/quarrendel/ keeps the
// user's own choice, because the program's folder is not the user's to write.
//
// Language files are edited by people and may be damaged or hostile: lines
// and sections past their limits are left out, a key keeps its first text,
// and nothing in a text is ever used as a printf format (see text_format.h).
// The table is used on the interface thread only; workers get the texts
// they show already filled in.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace aq::shell {

class LanguageTable {
 public:
  using SectionMap = std::map<std::string, std::string>;

  // programConfig: the program's config.ini; languagesFolder: its Languages/;
  // userConfig: the per-user config.ini (written by SetLanguage).
  LanguageTable(std::filesystem::path programConfig, std::filesystem::path languagesFolder,
                std::filesystem::path userConfig);

  // The process's table, made on first use from the program's data folder
  // (DataFolder()) and the user's configuration folder.
  static LanguageTable& Instance();
  // Replaces the process's table (tests, and a data folder given on the
  // command line).
  static void Install(std::unique_ptr<LanguageTable> table);

  // The section's key/text map; an unknown name gives (and adds) an empty map.
  SectionMap& Section(const std::string& name);
  // The text; a missing key gives (and adds) an empty text.
  static const std::string& Text(SectionMap& section, const std::string& key);
  // Shorthand for Text(Section("Messages"), id).
  const std::string& Message(const std::string& id);

  // Replaces all sections by those of the current language's file.
  void LoadLanguage();
  // Makes name the current language (written to the per-user config.ini)
  // and loads it. false when the choice could not be written: the language
  // read back is then unchanged.
  bool SetLanguage(const std::string& name);

  const std::string& currentLanguage() const { return current_; }
  const std::vector<std::pair<std::string, std::string>>& languageList() const { return list_; }

 private:
  void ReadConfig();

  std::filesystem::path programConfig_, languagesFolder_, userConfig_;
  std::string current_ = "English";
  std::vector<std::pair<std::string, std::string>> list_;
  std::map<std::string, SectionMap> sections_;
};

// The folder read-only program data is read from: the program's own folder
// when it holds "config.ini", else ../share/quarrendel beside it, else the
// program's folder.
std::filesystem::path DataFolder();

// An ini file as sections of lines split at their first "=" (a line
// without one gives key and text both equal to the line), in file order.
// Blank lines and lines starting with ";" or "#" are left out; keys and
// texts are trimmed; "\n" in a text is a line break. Lines longer than
// 1023 bytes, section names longer than 255 and sections past 10240 bytes
// are left out.
using IniLines = std::vector<std::pair<std::string, std::string>>;
std::vector<std::pair<std::string, IniLines>> ReadIniFile(const std::filesystem::path& file);

}  // namespace aq::shell
