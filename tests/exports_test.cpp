// The shared library exports exactly the names of the module-definition list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> DefNames() {
    std::ifstream def(DIVOR_DEF_FILE);
    std::set<std::string> names;
    std::string line;
    bool in_exports = false;
    while (std::getline(def, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == ';') continue;
        if (word == "EXPORTS") {
            in_exports = true;
        } else if (in_exports) {
            names.insert(word);
        }
    }
    return names;
}

std::set<std::string> ExportedNames() {
    const std::string cmd = std::string("nm -D --defined-only ") + DIVOR_SHARED_LIBRARY;
    FILE* p = popen(cmd.c_str(), "r");
    std::set<std::string> names;
    if (p == nullptr) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::istringstream words(line);
        std::string address, type, name;
        if (!(words >> address >> type >> name)) continue;
        if (type == "T" || type == "D" || type == "B" || type == "R" || type == "W" ||
            type == "V" || type == "i") {
            names.insert(name);
        }
    }
    pclose(p);
    return names;
}

TEST(Exports, SharedLibraryExportsExactlyTheDefinitionList) {
    const std::set<std::string> def = DefNames();
    ASSERT_GE(def.size(), 38u);
    std::set<std::string> exported = ExportedNames();
    ASSERT_FALSE(exported.empty()) << "nm gave nothing for " << DIVOR_SHARED_LIBRARY;
    EXPECT_EQ(exported, def);
}

}  // namespace
