#pragma once
// The Windows registry, as a file-backed key store. A key is a folder; its named
// values live in one small file inside it, written atomically (temporary file and
// rename); its subkeys are folders under "keys". Key and value names compare
// without regard to ASCII letter case, as the registry does.
//
// Roots: HKEY_LOCAL_MACHINE is $VELM_REGISTRY_DIR (default /var/lib/velm/registry),
// HKEY_CURRENT_USER is $XDG_DATA_HOME/velm/registry (default ~/.local/share/...).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

class RegistryKey {
public:
    // Opens an existing key; the path uses "\" between key names ("SOFTWARE\\Foo").
    static std::optional<RegistryKey> open(RegistryRoot root, const std::string& path);
    // Opens the key, creating it and its missing parents.
    static std::optional<RegistryKey> create(RegistryRoot root, const std::string& path);

    // The folder of a root (for tests and the driver host).
    static std::string rootFolder(RegistryRoot root);

    bool readDword(const std::string& name, uint32_t& value) const;
    bool readString(const std::string& name, std::string& value) const;  // UTF-8
    bool writeDword(const std::string& name, uint32_t value);
    bool writeString(const std::string& name, const std::string& value);
    bool deleteValue(const std::string& name);

    // Names of the subkeys in enumeration order (name order, letter case ignored).
    std::vector<std::string> subkeyNames() const;
    std::optional<RegistryKey> openSubkey(const std::string& name) const;

    // The key's own name (last path element).
    const std::string& name() const { return keyName; }

private:
    RegistryKey(std::string folder, std::string name);

    enum class Kind { Dword, String };
    struct Value {
        Kind kind;
        std::string name;
        std::string data;  // decimal text for a DWORD
    };
    std::vector<Value> readValues() const;
    bool writeValues(const std::vector<Value>& values);
    bool setValue(const std::string& name, Kind kind, const std::string& data);
    std::optional<Value> findValue(const std::string& name) const;

    std::string folder;
    std::string keyName;
};

}  // namespace platform
