/*
 * Checks loading and binding against the real C math library and against names that do not exist.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SharedLibrary, EntryPointsAreBoundOrTheFirstMissingOneIsNamed) {
  auto library = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(library) << library.error().message;
  double (*cosine)(double) = nullptr;
  library->bind(cosine, "cos");
  ASSERT_TRUE(library->complete());
  EXPECT_EQ(cosine(0.0), 1.0);

  double (*absent)(double) = nullptr;
  double (*also_absent)(double) = nullptr;
  library->bind(absent, "zorv_no_such_function");
  // The first missing name is already stored, so this second failure does not replace it.
  library->bind(also_absent, "zorv_nor_this_one");
  EXPECT_EQ(absent, nullptr);
  auto complete = library->complete();
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().message, "libm.so.6 lacks zorv_no_such_function");
}

TEST(SharedLibrary, ALibraryThatCannotBeLoadedIsAnError) {
  auto library = SharedLibrary::open("libzorv-no-such-library.so.1");
  ASSERT_FALSE(library);
  // Only the prefix is compared, because the rest is the loader's own wording.
  EXPECT_TRUE(library.error().message.starts_with("cannot load libzorv-no-such-library.so.1: "))
      << library.error().message;
}

}  // namespace
}  // namespace base
