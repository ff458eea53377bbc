// Whether this test program was built with AddressSanitizer or
// ThreadSanitizer: tests that need plain memory or plain speed ask it.
#ifndef VYRSYSTEM_TESTS_SANITIZED_BUILD_H
#define VYRSYSTEM_TESTS_SANITIZED_BUILD_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VYR_TEST_SANITIZED 1
#endif
#endif
#ifndef VYR_TEST_SANITIZED
#define VYR_TEST_SANITIZED 0
#endif

inline bool underSanitizer()
{
    return VYR_TEST_SANITIZED != 0;
}

#endif
