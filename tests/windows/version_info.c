/*
 * Checks the version resource of a Windows file:
 *
 *   version_info FILE MAJOR.MINOR.PATCH NAME=VALUE...
 *
 * The fixed part must carry MAJOR,MINOR,PATCH,0 as both file and product
 * version; each NAME of the US English string table must hold VALUE. Every
 * string asked for is printed; the exit status is 0 only when all match.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char* what) {
  fprintf(stderr, "version_info: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: version_info FILE MAJOR.MINOR.PATCH NAME=VALUE...");
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  if (size == 0) return fail("the file has no version resource");
  char* block = malloc(size);
  if (block == NULL || !GetFileVersionInfoA(argv[1], 0, size, block)) return fail("cannot read the resource");

  int status = 0;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  unsigned major = 0, minor = 0, patch = 0;
  if (sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) return fail("the version is not MAJOR.MINOR.PATCH");
  if (!VerQueryValueA(block, "\\", (void**)&fixed, &length) || length < sizeof *fixed) return fail("no fixed part");
  const DWORD ms = MAKELONG(minor, major), ls = MAKELONG(0, patch);
  printf("fixed file version %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
         HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls || fixed->dwProductVersionMS != ms ||
      fixed->dwProductVersionLS != ls) {
    status = fail("the fixed file or product version differs");
  }

  for (int i = 3; i < argc; ++i) {
    const char* equals = strchr(argv[i], '=');
    if (equals == NULL) return fail("an expectation is not NAME=VALUE");
    char query[128];
    snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%.*s", (int)(equals - argv[i]), argv[i]);
    char* value = NULL;
    UINT chars = 0;
    if (!VerQueryValueA(block, query, (void**)&value, &chars) || value == NULL) {
      fprintf(stderr, "version_info: %s is missing\n", query);
      status = 1;
      continue;
    }
    printf("%s=%s\n", query + strlen("\\StringFileInfo\\040904B0\\"), value);
    if (strcmp(value, equals + 1) != 0) {
      fprintf(stderr, "version_info: expected %s\n", argv[i]);
      status = 1;
    }
  }
  free(block);
  return status;
}
