// SPDX-License-Identifier: Apache-2.0
// The resources of kestrun.exe: its string table says what the program's own table says, in
// both languages; the dialog templates and the icons are there in each language. Both programs
// carry the version, kestrun-cli.exe its icon and manifest too.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "text/strings.h"
#include "text/wide_text.h"
#include "version.h"
#include "win/resource_ids.h"
#include "win/win_resources.h"

namespace kestrun {
namespace {

// Reads the resources of the two built programs without running them and compares them with the
// texts and version constants compiled into the test. The fixture loads the window program once
// for its whole suite into the shared module_, and its tests wrap that handle in a WinResources
// for each language. A failed load is not reported during set-up, so each fixture test first
// asserts that module_ is not null. The VersionResourceTest cases need no fixture: they open the
// programs by path themselves.
class ResourcesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Loaded as data, the program's entry point does not run and its imports are not resolved;
        // only its resources can be used.
        module_ = LoadLibraryExW(std::filesystem::absolute(KESTRUN_WIN_PATH).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    }
    static void TearDownTestSuite() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    static HMODULE module_;
};

HMODULE ResourcesTest::module_ = nullptr;

TEST_F(ResourcesTest, StringTableMatchesTheProgramsTextsInBothLanguages) {
    ASSERT_NE(module_, nullptr) << GetLastError();
    for (Language language : {Language::English, Language::Chinese}) {
        const WinResources resources(module_, language);
        int compared = 0;
        // All 38 ids are compared, including those without a text in the program's table, for
        // which the resource must be empty too.
        for (int id = 101; id <= 138; ++id) {
            SCOPED_TRACE(id);
            const std::string_view text = Text(static_cast<StringId>(id), language);
            EXPECT_EQ(Utf8FromWide(resources.String(id)), text);
            compared += text.empty() ? 0 : 1;
        }
        // Of the 38 ids, 33 have a text and 5 are empty. The fixed count keeps the loop from
        // passing on empty strings alone, and must change when a text is added or removed in this
        // range.
        EXPECT_EQ(compared, 33);
    }
}

TEST_F(ResourcesTest, DialogsAndIconsInEachLanguage) {
    ASSERT_NE(module_, nullptr) << GetLastError();
    for (Language language : {Language::English, Language::Chinese}) {
        const WinResources resources(module_, language);
        for (int id : {IDD_MAIN, IDD_ABOUT, IDD_CLOSE_NOTICE, IDD_LINE, IDD_LINE_LOG,
                       IDD_LINE_CLOSE_OFFER}) {
            EXPECT_NE(resources.Dialog(id), nullptr) << id;
        }
        for (int id : {IDI_APP, IDI_LINKED, IDI_UNLINKED}) {
            HICON icon = resources.Icon(id, 128, 128);
            ASSERT_NE(icon, nullptr) << id;
            ICONINFO info{};
            ASSERT_TRUE(GetIconInfo(icon, &info));
            BITMAP bitmap{};
            GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
            EXPECT_EQ(bitmap.bmWidth, 128) << id;
            // GetIconInfo hands out copies of both bitmaps, which the caller must delete
            // separately from the icon.
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
            DestroyIcon(icon);
        }
    }
}

// File Properties show the one version of the project, in numbers and in words, and what each
// program is.
TEST(VersionResourceTest, BothProgramsCarryTheVersion) {
    for (const auto& [path, description] : {std::pair{KESTRUN_WIN_PATH, L"Kestrun operator window"},
                                            std::pair{KESTRUN_CLI_PATH, L"Kestrun command line"}}) {
        SCOPED_TRACE(path);
        const std::wstring file = std::filesystem::absolute(path).wstring();
        DWORD ignored = 0;
        // The size is 0 when the file has no version resource, which leaves the buffer empty for
        // the next check.
        std::vector<char> info(GetFileVersionInfoSizeW(file.c_str(), &ignored));
        ASSERT_FALSE(info.empty()) << GetLastError();
        ASSERT_TRUE(
            GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
        // Points into info after the query, so it is valid only as long as that buffer.
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT size = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
        // Major sits in the high 16 bits and minor in the low: 1.2 gives 0x00010002.
        EXPECT_EQ(fixed->dwFileVersionMS,
                  static_cast<DWORD>(KESTRUN_VERSION_MAJOR << 16 | KESTRUN_VERSION_MINOR));
        // Patch takes the high half and the low half must be zero: patch 3 gives 0x00030000.
        EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(KESTRUN_VERSION_PATCH << 16));
        // A missing string comes back empty, so the comparison below fails with a readable
        // difference instead of reading through a null pointer.
        const auto text = [&](const wchar_t* name) {
            wchar_t* value = nullptr;
            UINT length = 0;
            const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
            return VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value),
                                  &length) &&
                           value != nullptr
                       ? std::wstring(value)
                       : std::wstring();
        };
        EXPECT_EQ(text(L"ProductVersion"), WideFromUtf8(KESTRUN_VERSION));
        EXPECT_EQ(text(L"FileDescription"), description);
    }
}

TEST(VersionResourceTest, TheCommandLineHasItsIconAndManifest) {
    HMODULE cli = LoadLibraryExW(std::filesystem::absolute(KESTRUN_CLI_PATH).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(cli, nullptr) << GetLastError();
    EXPECT_NE(FindResourceW(cli, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
    HRSRC manifest = FindResourceW(cli, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(manifest, nullptr);
    // Resource data has no terminating null, so its length comes from SizeofResource. The copy is
    // made while the module is still loaded.
    const std::string text(static_cast<const char*>(LockResource(LoadResource(cli, manifest))),
                           SizeofResource(cli, manifest));
    // Matching from the closing bracket of the opening tag checks the element's value whatever
    // attributes, such as a namespace, the tag carries.
    EXPECT_NE(text.find(">UTF-8</activeCodePage>"), std::string::npos) << text;
    EXPECT_NE(text.find(">true</longPathAware>"), std::string::npos) << text;
    FreeLibrary(cli);
}

}  // namespace
}  // namespace kestrun
