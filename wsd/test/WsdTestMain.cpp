// The server tests' entry: their kits run as the kit tests' do (see KitTestMain.hpp),
// and the host's data folder (user presets among it) is a private one.

#include "common/DataFolder.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/test/KitTestMain.hpp"

namespace
{
class DataFolder : public testing::Environment
{
public:
    void SetUp() override
    {
        _folder = std::make_unique<TempDirectory>();
        setDataFolderPath(Poco::Path::forDirectory(_folder->path()));
    }
    void TearDown() override
    {
        setDataFolderPath(Poco::Path());
        _folder.reset();
    }

private:
    std::unique_ptr<TempDirectory> _folder;
};
} // namespace

int main(int argc, char** argv)
{
    testing::AddGlobalTestEnvironment(new DataFolder);
    kittest::runTests(argc, argv);
}
