// The paths of the "zv" scheme's images; the bridge's zvAddress turns them into addresses.

const id = (value) => {
  const text = String(value);
  if (!/^-?[0-9]+$/.test(text)) throw new Error(`not an image id: ${text}`);
  return text;
};

export const capturePath = (captureId) => `/capture/${id(captureId)}.png`;
// The preview card's smaller picture of a capture (the capture itself when it is small).
export const captureCardPath = (captureId) => `/capture/${id(captureId)}/card.png`;
export const historyThumbPath = (historyId) => `/history/${id(historyId)}/thumb.png`;
export const historyImagePath = (historyId) => `/history/${id(historyId)}/image.png`;
export const recordingPath = (recordingId) => `/gif/${id(recordingId)}.gif`;
export const stepPath = (uid) => `/steps/${id(uid)}.png`;
export const viewerPath = (generation, index) => `/viewer/${id(generation)}/${id(index)}`;
