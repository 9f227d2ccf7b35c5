/* Stands in for the game client under the real wine: reads what the launcher wrote, leaves the
   hook's auth-failure marker, and runs for a moment like a short match. Built with STAND_IN_MATCH_MS
   (the demo's game), it takes the ticket and plays a match of that many milliseconds instead. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void) {
    char line[512];
    FILE* in = fopen("BuildingBlocks\\arena_link.ini", "r");
    FILE* out = fopen("BuildingBlocks\\seen.txt", "w");
    if (!out) return 2;
    if (in) {
        while (fgets(line, sizeof line, in)) fputs(line, out);
        fclose(in);
    }
    const char* skip = getenv("ORVANE_SKIP_MENUS");
    const char* autol = getenv("ORVANE_AUTO_LOGIN");
    const char* delay = getenv("ORVANE_CLOSE_DELAY");
    fprintf(out, "env skip=%s auto=%s delay=%s\n", skip ? skip : "-", autol ? autol : "-", delay ? delay : "-");
    fclose(out);
#ifdef STAND_IN_MATCH_MS
    Sleep(STAND_IN_MATCH_MS);
#else
    FILE* marker = fopen("BuildingBlocks\\zz_quickmatch.authfail", "w");
    if (marker) fclose(marker);
    Sleep(1500);
#endif
    return 0;
}
