// Whether this test binary runs under AddressSanitizer or ThreadSanitizer.
// Their builds run the engine several times slower: on a 2-core machine a
// timing judgement there is the scheduler's, which the release stage's
// run of the same test makes on the code as it ships.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
