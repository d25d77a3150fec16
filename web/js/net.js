// Requests to the service. The page reads every reply as JSON: a body that is
// not JSON fails the request, and an error the service answers as JSON
// ({"error": ...}) is found by replyError.

// An error that the service answered as JSON.
export class ReplyError extends Error {}

export function requestJson(url, options) {
    return fetch(url, options).then((response) => response.json());
}

export function replyError(data) {
    if (data && typeof data === 'object' && typeof data.error === 'string') return data.error;
    return null;
}
