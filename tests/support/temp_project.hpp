// A throw-away project folder for tests: files are written with exact bytes and read back raw.
#pragma once

#include <QTemporaryDir>

#include <string>

namespace tarvik::testing {

class TempProject {
public:
    TempProject();
    const std::string& root() const { return _root; }
    std::string path(const std::string& rel) const;
    // Writes rel (creating folders) with exactly these bytes; returns the absolute path.
    std::string write(const std::string& rel, const std::string& bytes) const;
    std::string read(const std::string& rel) const;  // "" when missing
    bool exists(const std::string& rel) const;

private:
    QTemporaryDir _dir;
    std::string _root;
};

}  // namespace tarvik::testing
