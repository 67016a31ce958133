import { useState } from 'react';

// An expert's picture; its fallback letter shows while there is none, or when the picture fails.
export function ExpertAvatar(props: { src: string; fallback: string; className?: string; size?: number }) {
  const [failed, setFailed] = useState(false);
  const content = failed ? (
    <span className="avatar-fallback">{props.fallback}</span>
  ) : (
    <img
      src={props.src}
      alt=""
      onError={() => setFailed(true)}
      {...(props.size ? { width: props.size, height: props.size } : {})}
    />
  );
  if (!props.className) return content;
  return (
    <span className={props.className} aria-hidden="true">
      {content}
    </span>
  );
}
