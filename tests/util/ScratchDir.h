/*
 * Gives a test its own directory under /tmp, with helpers to name, write and read files in it.
 */
#pragma once
// A temporary directory removed at the end of a test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/am-test-XXXXXX";
        m_Path = mkdtemp(pattern);
    }
    ~ScratchDir() { std::filesystem::remove_all(m_Path); }
    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }
    std::string Write(const std::string& name, const std::string& content) const
    {
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the path is returned.
        std::ofstream(File(name), std::ios::binary) << content;
        return File(name);
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string m_Path;
};
