// The server tests' entry: their kits run as the kit tests' do (see KitTestMain.hpp),
// and the host's data folder (user presets among it) is a private one in their
// temporary folder.

#include <cstdlib>

#include "common/DataFolder.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/test/KitTestMain.hpp"

namespace
{
/// Names the data folder to a death test's child, which runs the program anew and takes it.
constexpr const char* DataFolderVariable = "TARNWICK_TEST_DATA_FOLDER";

class DataFolder : public testing::Environment
{
public:
    void SetUp() override
    {
        const char* inherited = std::getenv(DataFolderVariable);
        if (!inherited)
        {
            _folder = std::make_unique<TempDirectory>();
            ::setenv(DataFolderVariable, _folder->path().c_str(), 1);
        }
        setDataFolderPath(Poco::Path::forDirectory(inherited ? inherited : _folder->path()));
    }
    void TearDown() override
    {
        // A server that runs past the tests uses it until the process ends, which removes it.
        if (kittest::tempFolderCheckedAtTheEnd())
            return kittest::foldersUntilTheEnd().push_back(std::move(_folder));
        setDataFolderPath(Poco::Path());
        if (_folder)
            ::unsetenv(DataFolderVariable);
        _folder.reset();
    }

private:
    std::unique_ptr<TempDirectory> _folder;
};
} // namespace

int main(int argc, char** argv)
{
    kittest::runTests(argc, argv, new DataFolder);
}
