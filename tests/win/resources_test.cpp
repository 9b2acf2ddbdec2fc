// SPDX-License-Identifier: Apache-2.0
// The resources of kestrun.exe: its string table says what the program's own table says, in
// both languages; the dialog templates and the icons are there in each language.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "text/strings.h"
#include "text/wide_text.h"
#include "win/resource_ids.h"
#include "win/win_resources.h"

namespace kestrun {
namespace {

// Loads the built program as a data file and checks its resources in both languages through
// WinResources. The module is opened once for the suite, shared by the tests through a static
// handle, and freed after the last one; each test first asserts that loading worked.
class ResourcesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The flags map the file for resource access only, so none of the program's code runs
        // inside the test.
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
        // The range holds 38 ids, of which 33 have a text in each language. Empty ones are
        // compared too, but not counted; the count stops two empty tables from passing as equal.
        for (int id = 101; id <= 138; ++id) {
            SCOPED_TRACE(id);
            const std::string_view text = Text(static_cast<StringId>(id), language);
            EXPECT_EQ(Utf8FromWide(resources.String(id)), text);
            compared += text.empty() ? 0 : 1;
        }
        EXPECT_EQ(compared, 33);
    }
}

TEST_F(ResourcesTest, DialogsAndIconsInEachLanguage) {
    ASSERT_NE(module_, nullptr) << GetLastError();
    for (Language language : {Language::English, Language::Chinese}) {
        const WinResources resources(module_, language);
        for (int id : {IDD_MAIN, IDD_ABOUT, IDD_CLOSE_NOTICE}) {
            EXPECT_NE(resources.Dialog(id), nullptr) << id;
        }
        for (int id : {IDI_APP, IDI_LINKED, IDI_UNLINKED}) {
            HICON icon = resources.Icon(id, 128, 128);
            ASSERT_NE(icon, nullptr) << id;
            ICONINFO info{};
            // GetIconInfo creates copies of both bitmaps, which the caller must delete in addition
            // to destroying the icon.
            ASSERT_TRUE(GetIconInfo(icon, &info));
            BITMAP bitmap{};
            GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
            EXPECT_EQ(bitmap.bmWidth, 128) << id;
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
            DestroyIcon(icon);
        }
    }
}

}  // namespace
}  // namespace kestrun
