#include "Func_Check.h"

#include "wireCodec.h"

using namespace qen;

int CheckGetData(QByteArray* reply, int length)
{
    if (reply == nullptr)
        return 0;
    const int n = length < 0 || length > reply->size() ? reply->size() : length;
    const char* r = reply->constData();
    if (n == 1)
        return r[0] == ACK ? 2 : 0;
    if (n <= 5 || r[0] != STX || r[n - 3] != ETX)
        return 0;
    const unsigned sum = frameChecksum(r + 1, r + n - 2);
    return r[n - 2] == hexChar(sum >> 4) && r[n - 1] == hexChar(sum) ? 1 : 0;
}
