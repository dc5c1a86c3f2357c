/* Stands in for Kivvle.exe under Wine. Appends one JSON line per start to
 * the file named by KIVVLE_FAKE_RECORD: the raw command line as Windows
 * handed it over ("cmd"), the arguments as a Windows program splits them
 * ("args", CommandLineToArgvW without the program) and the working folder
 * ("cwd"). A GUI program, so no console window opens for it. */
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

typedef struct {
    char *data;
    size_t size;
    size_t capacity;
} Buffer;

static void append(Buffer *buffer, const char *bytes, size_t size)
{
    if (buffer->size + size + 1 > buffer->capacity) {
        size_t capacity = buffer->capacity ? buffer->capacity : 256;
        while (buffer->size + size + 1 > capacity)
            capacity *= 2;
        char *grown = realloc(buffer->data, capacity);
        if (!grown)
            ExitProcess(5);
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    memcpy(buffer->data + buffer->size, bytes, size);
    buffer->size += size;
    buffer->data[buffer->size] = 0;
}

static void appendText(Buffer *buffer, const char *text)
{
    append(buffer, text, strlen(text));
}

/* A JSON string of UTF-16 text: quotes, backslashes and control characters escaped. */
static void appendJsonString(Buffer *buffer, const wchar_t *text)
{
    appendText(buffer, "\"");
    for (const wchar_t *c = text; *c; ++c) {
        if (*c == L'"' || *c == L'\\') {
            const char escaped[2] = {'\\', (char)*c};
            append(buffer, escaped, 2);
        } else if (*c < 0x20) {
            char escaped[8];
            wsprintfA(escaped, "\\u%04x", (unsigned)*c);
            appendText(buffer, escaped);
        } else {
            char utf8[8];
            /* One UTF-16 unit at a time would split surrogate pairs; take the pair whole. */
            const int units = (*c >= 0xD800 && *c <= 0xDBFF && c[1] >= 0xDC00 && c[1] <= 0xDFFF) ? 2 : 1;
            const int bytes = WideCharToMultiByte(CP_UTF8, 0, c, units, utf8, sizeof utf8, NULL, NULL);
            append(buffer, utf8, (size_t)(bytes > 0 ? bytes : 0));
            c += units - 1;
        }
    }
    appendText(buffer, "\"");
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLineTail, int show)
{
    (void)instance;
    (void)previous;
    (void)commandLineTail;
    (void)show;

    wchar_t recordPath[MAX_PATH];
    const DWORD pathLength = GetEnvironmentVariableW(L"KIVVLE_FAKE_RECORD", recordPath, MAX_PATH);
    if (pathLength == 0 || pathLength >= MAX_PATH)
        return 2;

    const wchar_t *commandLine = GetCommandLineW();
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(commandLine, &argc);
    wchar_t cwd[MAX_PATH] = L"";
    GetCurrentDirectoryW(MAX_PATH, cwd);

    Buffer line = {0};
    appendText(&line, "{\"cmd\":");
    appendJsonString(&line, commandLine);
    appendText(&line, ",\"args\":[");
    for (int i = 1; argv && i < argc; ++i) {
        if (i > 1)
            appendText(&line, ",");
        appendJsonString(&line, argv[i]);
    }
    appendText(&line, "],\"cwd\":");
    appendJsonString(&line, cwd);
    appendText(&line, "}\n");

    /* One append of the whole line, so two starts at once never interleave. */
    HANDLE file = CreateFileW(recordPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, line.data, (DWORD)line.size, &written, NULL);
    CloseHandle(file);
    return ok && written == line.size ? 0 : 4;
}
